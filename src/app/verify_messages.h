// What --verify says: pure texts, one or more lines without the final LF.
#pragma once

#include <array>
#include <cstdint>
#include <vector>
#include <string>

#include "link/bootloader_commands.h"

// " Verified: N bytes read back from the flash match F", N the program's own.
std::string verifiedText(const std::string& fileName, unsigned bytes);

// "Error: the flash of the chip on P does not hold F", and what each holds.
std::string differsText(const std::string& portName, const std::string& fileName, const Identity& board,
                        unsigned fileBlocks, std::uint16_t fileCrc);

// Version 3: "Error: the flash of the chip on P does not hold F", the blocks
// that differ (numbered from 1) and whether the stored entry is the file's.
std::string blocksDifferText(const std::string& portName, const std::string& fileName,
                             const std::vector<unsigned>& differ, unsigned blocks,
                             const std::array<std::uint8_t, 4>& held, const std::array<std::uint8_t, 4>& wanted);

// "1, 3-5, 9": block numbers as ranges, cut short past `mostCharacters`.
std::string blockRangesText(const std::vector<unsigned>& blocks, std::size_t mostCharacters = 60);

// No bootloader of ours (version 2 on) told what it holds.
std::string notIdentifiedText(const std::string& portName);

// "CRC-16 0x1A2B"
std::string crcText(std::uint16_t crc);
