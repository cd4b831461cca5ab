// Intel HEX files as the firmware tests need them: the data of a file as a
// sparse image (address -> byte), and HEX text written from one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using SparseImage = std::map<std::uint32_t, std::uint8_t>;

struct HexContents {
    SparseImage bytes;
    std::vector<std::uint32_t> givenTwice;  // addresses that more than one data record fills
};

// Data records (00) with extended segment (02) and linear (04) addresses;
// other record types change nothing. Throws std::runtime_error when the
// file cannot be read or a record is damaged.
HexContents readHexFile(const std::string& path);

// Data records of 16 bytes at most, one run of consecutive addresses after
// the other, then the end-of-file record. 16-bit addresses only.
std::string hexText(const SparseImage& image);
