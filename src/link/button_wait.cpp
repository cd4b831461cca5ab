#include "link/button_wait.h"

#include <chrono>

#include "link/conversations.h"
#include "link/line_routines.h"
#include "link/port_instance.h"

namespace {

// Each round: 20 ms of quiet, then 80 ms of waiting for the answer. A
// bootloader answers at once, and an FTDI adapter passes the answer on within
// 16 ms, so an answer later than answerLateMs may belong to an earlier
// command byte, which the bootloader then took for its first head byte.
constexpr int quietBeforeCommandMs = 20;
constexpr int answerWaitMs = 80;
constexpr int answerLateMs = 50;
// A running program talks until the button stops it; a bootloader answers
// with a byte or a few. What came this long after the first byte tells them
// apart.
constexpr int burstLookMs = 20;
constexpr int mostBytesOfAnAnswer = 8;

using Clock = LinkClock;

}  // namespace

bool waitForQuietLine(Clock::time_point end, bool& talked) {
    while (linkNow() < end) {
        const bool quiet = serialPort->discardInput() == 0;
        talked = talked || !quiet;
        pauseMs(grownForThePort(quietBeforeCommandMs));
        if (quiet && serialPort->bytesWaiting() == 0) return true;
    }
    return false;
}

ButtonResult commandWhileButtonPressed(int windowMs) {
    using Kind = ButtonResult::Kind;
    const Clock::time_point end = linkNow() + std::chrono::milliseconds(windowMs);
    ButtonResult result;
    bool talked = false;
    while (waitForQuietLine(end, talked)) {
        if (!serialPort->sendByte(commandByte) || !serialPort->waitUntilSent()) return {Kind::adapterStuck, 0};
        const Clock::time_point sentAt = linkNow();
        const InputWait wait = serialPort->waitForInput(grownForThePort(answerWaitMs));
        if (wait == InputWait::lineLost) return {Kind::lineLost, 0};
        if (wait == InputWait::timedOut) continue;
        const int answeredAfterMs = msSince(sentAt);
        pauseMs(grownForThePort(burstLookMs));
        if (serialPort->bytesWaiting() > mostBytesOfAnAnswer) {
            talked = true;
            continue;
        }
        result.answer = *serialPort->receiveByte(0);
        if (result.answer == commandByte && serialPort->bytesWaiting() == 0) {
            result.kind = Kind::echo;
            return result;
        }
        result.kind = answeredAfterMs > grownForThePort(answerLateMs) ? Kind::late : Kind::answered;
        return result;
    }
    result.kind = talked ? Kind::talking : Kind::nothing;
    return result;
}
