// The chip's times for our bootloader's version 3, as the emulated board
// plays them with --firmware-timing: the resident loader at 2 MHz (HSI/8, the
// reset clock), the stage at 16 MHz (HSI, CLK_CKDIVR 0), the line at 57,600
// or 250,000 baud, 8N2.
//
// The stage's own figures are its firmware's, counted by PM0044's cycle
// table (the STM8 programming manual) in firmware/bootloader/README.md
// ("Figures for an emulated board"); the flash's are the datasheet's.
#pragma once

#include <chrono>

namespace chip_timing {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// STM8S103F3 datasheet, flash program memory characteristics: standard
// programming (erase and write) of a byte, a word (4 bytes) or a block (64
// bytes), t_prog: 6.0 ms typical, 6.6 ms at most. The board takes the
// typical figure; a word costs as much as a whole block.
inline constexpr microseconds flashProgram{6000};
inline constexpr microseconds flashProgramMax{6600};

// The stage's CRC-16 at 16 MHz, byte-wise without a table: about 40 cycles
// a byte, 2.5 us. It prices the check of each frame (its first byte and
// arguments, after the last byte), `68`'s CRC of each block read from the
// flash (64 bytes, block 0's 60) and `63`'s of the area (4 + 64 n bytes).
inline constexpr nanoseconds stageCrcPerByte{2500};

// Comparing a received block with the flash: 64 x 27 cycles, 108 us.
inline constexpr microseconds blockCompare{108};
// Handing a block to the flash: 64 bytes copied from RAM into the flash's
// buffer, 64 x 37 cycles, 148 us; a word's 4 bytes, about 10 us. The flash
// then programs on its own while the stage goes on receiving.
inline constexpr microseconds blockHandOver{148};
inline constexpr microseconds wordHandOver{10};

// The resident loader checks the stage at 2 MHz with its bit-wise CRC, 85 us
// a byte (the version-2 firmware README's count of the same routine), while
// the bytes come in (a character takes 191 us at 57,600 baud): after the
// last byte only the two check bytes remain to compare, about 0.1 ms.
inline constexpr microseconds residentStageCheck{100};

// A character on the line: start bit, 8 data bits, 2 stop bits.
inline constexpr long bitsPerCharacter = 11;
inline constexpr std::chrono::nanoseconds characterTime(long baud) {
    return std::chrono::nanoseconds(bitsPerCharacter * 1000000000LL / baud);
}

}  // namespace chip_timing
