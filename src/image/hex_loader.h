// The Intel HEX loader and the flash image it fills.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "console/clock.h"

// The target's 64 KiB address space, indexed by address; 0 where nothing loads.
using FlashImage = std::array<std::uint8_t, 65536>;

// The highest address a program may occupy: the bootloader lives above it.
inline constexpr std::uint16_t lastProgramAddress = 0x9E3F;
// The application area starts here; nothing below it is sent.
inline constexpr std::uint16_t applicationStart = 0x8000;

// Program-wide values, written only by loadHexFile.
extern FlashImage flashImage;
extern std::uint16_t highestAddress;      // address of the highest loaded byte
extern MillisecondStamp startStamp;        // taken right after the file opened
extern unsigned bytesBelowApplication;     // loaded bytes below 0x8000, never sent

// Loads the file (standard input for an empty name) into flashImage. Returns
// only when the file was read completely, every record is sound and the
// program fits; otherwise it releases the port, says why and ends the run.
void loadHexFile(const std::string& fileName);

// What reading a HEX text gave, before any judgement of its extent.
struct HexReadResult {
    bool damaged = false;            // a record line is malformed
    std::uint64_t damagedLine = 0;   // its line number, counted from 1
    std::string problem;             // what is wrong with it
    int readError = 0;               // errno of a failed read, 0 if none
    bool anyData = false;            // at least one data byte was stored
    bool beyond64k = false;          // data addressed above 0xFFFF
    std::uint16_t highestAddress = 0xFFFF;  // highest loaded byte, wrap rules applied
    unsigned bytesBelowApplication = 0;     // distinct loaded addresses below 0x8000
};

// Reads HEX text from an open descriptor into image. Stops at the first
// damaged record or read error.
HexReadResult readHexImage(int fd, FlashImage& image);

enum class ImageVerdict { fits, tooLarge, noProgramData };

// Whether a loaded image can be uploaded.
ImageVerdict judgeImage(const HexReadResult& result);
