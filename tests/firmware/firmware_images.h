// Flash contents and conversation facts the firmware tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/intel_hex.h"

namespace firmware {

constexpr std::uint8_t commandByte = 0x75;
constexpr std::uint8_t answerByte = 0x06;
inline const std::vector<std::uint8_t> signature = {0x43, 0x56, 0x58, 0x42, 0x01};  // "CVXB", version 1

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
// reset entry (its first four bytes) in the entry word.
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
