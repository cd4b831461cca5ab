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
    int answerValue = 0x00;
    long ackCount = 1;             // bytes answering each block
    long stopAckingAfter = -1;     // acknowledge only blocks 1..k
    long ackDelayMs = 0;
    bool chatter = false;          // a byte every millisecond, for ever
    bool appChatter = false;       // a running application: a byte every millisecond until a reset
    long burstAfterOpenMs = -1;    // a burst of burstBytes this long after the tool opened the port
    long burstBytes = 300;
    long vanishAfter = -1;         // close the pty after receiving block k
    bool garbage = false;
};

void printBoardUsage();

// False on an unknown option or a missing value.
bool parseBoardOptions(int argc, char** argv, BoardOptions& options);
