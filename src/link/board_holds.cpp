#include "link/board_holds.h"

volatile std::sig_atomic_t boardHoldsNow = holdsOldProgram;

void setBoardHolds(unsigned possibilities) {
    boardHoldsNow = static_cast<std::sig_atomic_t>(possibilities);
}

void addBoardHolds(unsigned possibilities) {
    boardHoldsNow = static_cast<std::sig_atomic_t>(static_cast<unsigned>(boardHoldsNow) | possibilities);
}

unsigned boardHolds() {
    return static_cast<unsigned>(boardHoldsNow);
}
