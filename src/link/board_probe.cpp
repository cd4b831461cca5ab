#include "link/board_probe.h"

#include <algorithm>
#include <array>

#include "link/button_wait.h"
#include "link/conversations.h"
#include "link/port_instance.h"

namespace {

// Neither a command of ours nor of any bootloader we speak to; a bootloader
// that listens ignores them.
constexpr std::array<std::uint8_t, 4> echoPattern = {0x5A, 0xA5, 0x3C, 0xC3};
// A bootloader answers the command byte at once, and an FTDI adapter at its
// default latency passes it on within 16 ms; a slow link or a loaded
// machine's simulated board is given much longer.
constexpr int answerBoundMs = 1000;
constexpr int echoBoundMs = 100;
// What follows the first byte within this time belongs to the same answer.
constexpr int answerSettleMs = 20;
constexpr std::size_t mostBytesOfAnAnswer = 8;
// The button's rounds: each byte's answer is waited for this long, so that
// with the quiet before each a round takes about 100 ms.
constexpr int buttonStepMs = 40;

Reply listen(const std::uint8_t* sent, std::size_t size, int boundMs) {
    switch (serialPort->waitForInput(boundMs)) {
        case InputWait::lineLost: return Reply::lineLost;
        case InputWait::timedOut: return Reply::nothing;
        case InputWait::ready: break;
    }
    pauseMs(grownForThePort(answerSettleMs));
    std::vector<std::uint8_t> got;
    serialPort->takeWaiting(got);
    if (got.size() >= size && std::equal(sent, sent + size, got.begin())) return Reply::echo;
    return got.size() > mostBytesOfAnAnswer ? Reply::talking : Reply::answer;
}

bool send(const std::uint8_t* bytes, std::size_t size) {
    return serialPort->sendBytes(bytes, size) && serialPort->waitUntilSent();
}

}  // namespace

Reply echoTest() {
    serialPort->discardInput();
    if (!send(echoPattern.data(), echoPattern.size())) return Reply::adapterStuck;
    return listen(echoPattern.data(), echoPattern.size(), grownForThePort(echoBoundMs));
}

Reply commandWithoutRestart() {
    serialPort->discardInput();
    if (!send(&commandByte, 1)) return Reply::adapterStuck;
    return listen(&commandByte, 1, answerBoundMs);
}

Reply commandAfterRestart(ResetMode mode) {
    switch (restartIntoBootloader(mode)) {
        case Restart::done: break;
        case Restart::adapterStuck: return Reply::adapterStuck;
        case Restart::keepsSending: return Reply::keepsSending;
    }
    if (!send(&commandByte, 1)) return Reply::adapterStuck;
    return listen(&commandByte, 1, answerBoundMs);
}

Reply askWhileButtonPressed(int windowMs, Identity& identity) {
    const LinkClock::time_point end = linkNow() + std::chrono::milliseconds(windowMs);
    bool talked = false;
    while (waitForQuietLine(end, talked)) {
        if (!send(&identifyByte, 1)) return Reply::adapterStuck;
        switch (serialPort->waitForInput(grownForThePort(buttonStepMs))) {
            case InputWait::lineLost: return Reply::lineLost;
            case InputWait::ready:
                // Ours, listening: the identity follows its first bytes.
                identity = readIdentity(areaCrcBoundMs);
                if (identity.answered) return Reply::answer;
                talked = true;
                continue;
            case InputWait::timedOut: break;
        }
        if (!send(&commandByte, 1)) return Reply::adapterStuck;
        const Reply reply = listen(&commandByte, 1, grownForThePort(buttonStepMs));
        if (reply == Reply::answer || reply == Reply::echo || reply == Reply::lineLost) return reply;
        talked = talked || reply == Reply::talking;
    }
    return talked ? Reply::talking : Reply::nothing;
}
