// What our bootloader (version 2 on) answers besides the upload's blocks: who
// it is and what it holds (while it listens), and the start command that
// stores a verified program and runs it (after the upload's last block). Used
// by the upload's end, the verification and the probe.
#pragma once

#include <cstdint>

#include "image/hex_loader.h"

// Our bootloader reads its whole area back before it reports the CRC of it
// (identify, and after an upload's last block): up to about 1.4 s for 121
// blocks at its slowest.
inline constexpr int areaCrcBoundMs = 4000;

// The CRC-16 our bootloader reports for `blocks` blocks from 0x8000: the
// entry as the board stores it (the head bytes with the block count in place
// of the second), then the image's bytes from 0x8004, those past the program
// being 0 as the loader leaves them.
std::uint16_t applicationCrc(const FlashImage& image, unsigned blocks);

// The check that follows block `block` (1 = the one at 0x8000) of
// `blockCount`: the CRC-16 of its 64 bytes as the board will hold them, so
// block 1's first four are the entry as stored, the block count in place of
// the second, as in applicationCrc.
std::uint16_t blockCheck(const std::uint8_t* bytes, unsigned block, unsigned blockCount);

struct Identity {
    bool answered = false;     // the whole answer came, with our signature
    std::uint8_t version = 0;
    bool writeProtected = false;
    // Version 2 says what it holds; version 3 tells it through its stage.
    unsigned blocks = 0;       // of the stored program; 0: none
    std::uint16_t crc = 0;     // of those blocks
    bool lineLost = false;
    bool adapterStuck = false;
};

// Sends the identify byte to a listening bootloader and reads its answer,
// waiting up to boundMs (it computes a CRC over the stored program first).
Identity identifyBootloader(int boundMs);

// Reads an identity whose first bytes have begun to arrive (after the
// identify byte), waiting up to boundMs in all.
Identity readIdentity(int boundMs);

// The same while the user presses the reset button: the identify byte goes
// out every `everyMs` until an answer begins or `windowMs` pass. Asking again
// does no harm: identify changes nothing.
Identity identifyWhileButtonPressed(int windowMs, int everyMs, int answerBoundMs);

enum class StartResult { started, nothingStored, noAnswer, otherAnswer, lineLost, adapterStuck };

// After the upload's last block and the flash's CRC: sends the start byte,
// which stores the entry and runs the program, and waits up to boundMs for
// the answer.
StartResult startProgram(int boundMs, int& answer);
