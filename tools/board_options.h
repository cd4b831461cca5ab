// The emulated board's command line.
#pragma once

#include <string>

struct BoardOptions {
    std::string flashFile;
    std::string wireFile;
    std::string modemLog;          // the modem-line aid's log: DTR/RTS edges restart the board
    long uploads = 1;              // 0: serve for ever
    bool unknownBootloader = false;  // no signature: a bootloader the tool does not know
    bool noAnswer = false;
    long answerCount = 1;
    int answerValue = 0x06;        // what our bootloader answers with
    long ackCount = 1;             // bytes answering each block
    long stopAckingAfter = -1;     // acknowledge only blocks 1..k
    long ackDelayUs = 0;           // a block's flash write
    long lastAckDelayUs = -1;      // the last block's, with the entry stored (-1: as the others)
    bool chatter = false;          // a byte every millisecond, for ever
    bool appChatter = false;       // a running application: a byte every millisecond until a reset
    long burstAfterOpenMs = -1;    // a burst of burstBytes this long after the tool opened the port
    long burstBytes = 300;
    long vanishAfter = -1;         // close the pty after receiving block k
    bool garbage = false;
    // A line in front of the board, for the benchmark's adapter models: each
    // byte arrives this long after it was written, and never sooner than a
    // character time (57600 baud, 8N2) after the one before it. -1: no line.
    long lineDelayUs = -1;
    long answerLatencyUs = 0;      // the adapter's way back: each answer reaches the tool this much later
};

void printBoardUsage();

// False on an unknown option or a missing value.
bool parseBoardOptions(int argc, char** argv, BoardOptions& options);
