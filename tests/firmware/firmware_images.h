// Flash contents and conversation facts the firmware tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/intel_hex.h"

namespace firmware {

constexpr std::uint8_t commandByte = 0x75;   // upload
constexpr std::uint8_t identifyByte = 0x69;  // "i"
constexpr std::uint8_t startByte = 0x67;     // "g": store the entry and start
constexpr std::uint8_t answerByte = 0x06;
constexpr std::uint8_t nakByte = 0x15;
constexpr std::uint8_t protectedByte = 0x57;  // "W": the UBC option byte protects the area
inline const std::vector<std::uint8_t> signature = {0x43, 0x56, 0x58, 0x42, 0x02};  // "CVXB", version 2

// CRC-16, reflected polynomial 8408, initial value FFFF, no final
// exclusive-or ("123456789" gives 6F91).
std::uint16_t crc16(const std::vector<std::uint8_t>& bytes, std::uint16_t crc = 0xFFFF);

// Block k of `blocks` as version 2 sends it: 64 data bytes (from
// image[64k], 0 past its end), then the CRC-16 of those 64 bytes as the
// flash will hold them (block 0's second byte is the entry's: the count),
// low byte first.
std::vector<std::uint8_t> checkedBlock(const std::vector<std::uint8_t>& image, std::size_t k, std::size_t blocks);

// The CRC the board gives after the last of n blocks and in its identify
// answer: over h0 n h2 h3, then image[4 .. 64n-1].
std::uint16_t areaCrc(const std::vector<std::uint8_t>& image, std::size_t blocks);

constexpr std::uint32_t applicationFirst = 0x8000;
constexpr std::uint32_t applicationLast = 0x9E3F;
constexpr std::uint32_t bootloaderFirst = 0x9E40;
constexpr std::uint32_t entryWord = 0x9FFC;
constexpr std::uint32_t flashLast = 0x9FFF;

inline bool inApplication(std::uint32_t address) {
    return address >= applicationFirst && address <= applicationLast;
}
inline bool inBootloader(std::uint32_t address) {
    return address >= bootloaderFirst && address <= flashLast;
}

// What an upload of `application` leaves in the flash: the application with
// the bootloader's own reset vector kept at 0x8000, and the application's
// reset entry (its first four bytes, the block count in the place of the
// second) in the entry word.
SparseImage storedApplication(const SparseImage& application);

// The application's bytes from 0x8000 to 0x9E3F as the tool sends them:
// gaps read as 0x00 (erased flash).
std::vector<std::uint8_t> sentBytes(const SparseImage& application);

// `application` with its free space up to 0x9E3F filled with a pattern
// that holds every byte value, line-control ones included: 121 blocks.
SparseImage filledToTheEnd(const SparseImage& application);

// The text sent over the line, as a string, for searching.
std::string asText(const std::vector<std::uint8_t>& bytes);

// Writes `image` as a HEX file into `folder`; returns its path.
std::string writeHex(const std::string& folder, const std::string& name, const SparseImage& image);

}  // namespace firmware
