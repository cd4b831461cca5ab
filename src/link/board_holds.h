// What the board may hold when a conversation stops, as far as the tool can
// know it: each bit one possibility. A failure says all of them and nothing
// more, so it is never wrong about the board; "done" is said only when the
// one possibility left is the new program.
#pragma once

#include <csignal>

enum BoardHoldsBits : unsigned {
    holdsOldProgram = 1,  // nothing written: the old program, if any, as it was
    holdsNoProgram = 2,   // the old program's entry erased, the new one not stored: it waits in its bootloader
    holdsPartial = 4,     // blocks of the new program over the old one, not verified; maybe started
    holdsNewProgram = 8,  // the new program, complete, verified and stored
};

// The possibilities now, for a fatal-signal handler (read there, written by
// the conversations as they go).
extern volatile std::sig_atomic_t boardHoldsNow;

// Sets what the board may hold from now on.
void setBoardHolds(unsigned possibilities);
// Adds possibilities: what an earlier attempt left stays possible.
void addBoardHolds(unsigned possibilities);
unsigned boardHolds();
