// The emulated board's command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board_line.h"

struct BoardOptions {
    std::string flashFile;
    std::string wireFile;
    std::string modemLog;          // the modem-line aid's log: DTR/RTS edges restart the board
    std::string resetLine = "both";  // which line reaches NRST: both, dtr, rts or none
    long uploads = 1;              // 0: serve for ever
    int firmwareVersion = 2;       // our bootloader's conversation: 1, 2 or 3
    bool firmwareTiming = false;   // version 3: the chip's times (chip_timing.h)
    long stageWindow = 2;          // version 3: W, the blocks the host may have sent without their 06 (the stage's)
    std::vector<LineFault> lineFaults;  // bytes lost, flipped or doubled on the line: a BoardLine applies them
    bool unknownBootloader = false;  // no signature: a bootloader the tool does not know
    bool noAnswer = false;
    long answerCount = 1;
    int answerValue = 0x06;        // what our bootloader answers with
    long ackCount = 1;             // bytes answering each block
    long stopAckingAfter = -1;     // acknowledge only blocks 1..k (version 3: their 06 k never comes)
    long ackDelayUs = 0;           // a block's flash write
    long lastAckDelayUs = -1;      // the last block's, with the entry stored (-1: as the others)
    long crcUsPerByte = 0;         // version 2: reading the flash back for its CRC
    bool chatter = false;          // a byte every millisecond, for ever
    bool appChatter = false;       // a running application: a byte every millisecond until a reset
    bool printingApp = false;      // a program printing "hello, world" every 100 ms, never restarted
    bool echo = false;             // every byte comes back: a TX-RX jumper
    long buttonAfterMs = -1;       // the board listens only from this long after the tool opened
    long listenWindowMs = -1;      // after a reset, a stored program starts this much later (-1: never)
    long burstAfterOpenMs = -1;    // a burst of burstBytes this long after the tool opened the port
    long burstBytes = 300;
    long vanishAfter = -1;         // close the pty after receiving block k
    bool garbage = false;
    bool writeProtected = false;   // versions 2 and 3: the UBC option byte protects the application area
    long corruptBlock = 0;         // versions 2 and 3: a bit of block k flips on the line (its first send)
    long dropByteBlock = 0;        // versions 2 and 3: a byte of block k is lost (its first send)
    long noiseBlock = 0;           // versions 2 and 3: a burst of noise joins block k (its first send)
    long ackReadAsNakBlock = 0;    // versions 2 and 3: block k is taken, but its 06 reaches the tool as 15
    long badBlockSends = 1;        // how many sends of that block are hit
    bool flashDiffers = false;     // versions 2 and 3: the flash does not hold what was written
    bool refuseStart = false;      // versions 2 and 3: the entry cannot be stored
    std::string storedProgram;     // a binary file the board holds from 0x8000 when it starts
    std::vector<std::uint8_t> storedImage;  // in-process: the same without a file (storedProgram comes first)
    // In-process judges count violations themselves; the emulator says each
    // on standard error.
    bool reportViolations = true;
    // A line in front of the board, for the benchmark's adapter models: each
    // byte arrives this long after it was written, and never sooner than a
    // character time (8N2 at the board's speed) after the one before it. -1: no line.
    long lineDelayUs = -1;
    long answerLatencyUs = 0;      // the adapter's way back: each answer reaches the tool this much later
    // After `--`: a command to run against the board, under the modem-line
    // aid; the board ends with it (board_command.h).
    std::vector<std::string> command;
};

// The options, to standard output for --help, to standard error after a
// mistake.
void printBoardUsage(std::FILE* to);

// False on an unknown option or a missing value.
bool parseBoardOptions(int argc, char** argv, BoardOptions& options);
