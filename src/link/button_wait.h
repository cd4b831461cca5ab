// The reset button instead of DTR or RTS: the command byte goes out about
// every 100 ms, each time on a quiet line, until something answers it.
#pragma once

#include <cstdint>

#include "link/link_clock.h"

struct ButtonResult {
    enum class Kind {
        answered,      // a bootloader's answer; the byte was taken, the rest waits
        late,          // an answer that may belong to an earlier command byte
        echo,          // the command byte came back and nothing else
        talking,       // only a program's talk came, never an answer
        nothing,       // silence all along
        lineLost,
        adapterStuck,
    };
    Kind kind = Kind::nothing;
    std::uint8_t answer = 0;
};

// Sends the command byte for up to windowMs while the user presses the
// board's reset button.
ButtonResult commandWhileButtonPressed(int windowMs);

// Throws away what comes until the line has been quiet for a moment: a byte
// sent now must not meet a program's talk, or its answer could be lost in
// it. False when `end` came first; `talked` tells whether anything came.
bool waitForQuietLine(LinkClock::time_point end, bool& talked);
