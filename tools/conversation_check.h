// One upload by the tool's own conversation code (uploadImage, unchanged)
// against the emulated board on a virtual line, and the judgement of what
// the tool said against what the board's flash then holds. For the
// conversation fuzzer and the fault matrix.
//
// The tool must never say "done" unless the board holds the program, and a
// failure must name every possibility the board may be in (board_holds.h):
// "nothing was written" only while nothing was; every wait must end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/upload.h"
#include "virtual_line.h"

enum class BoardKind { unknown, version1, version2, version3 };

struct ConversationCase {
    BoardKind board = BoardKind::version3;
    unsigned blocks = 3;                // of the program uploaded, 1..121
    std::vector<VirtualFault> faults;
    bool fastLine = true;               // version 3: the tool asks for 250,000 baud
    bool oldProgram = true;             // the board holds another program at power-up
    unsigned seed = 1;                  // the program's bytes
};

struct ConversationResult {
    UploadOutcome outcome;
    // What the tool said that is not true of the board; empty when nothing.
    std::string untruth;
    double seconds = 0;                 // virtual time the upload took
    std::size_t bytesToBoard = 0;       // on the line, before any fault
    std::size_t bytesToTool = 0;
};

ConversationResult runConversation(const ConversationCase& c);

const char* boardKindName(BoardKind kind);
