// The start every conversation shares: the restart, the command byte, the
// head bytes and the block count; then what the board said is looked at.
#include <algorithm>

#include "console/console_output.h"
#include "image/hex_loader.h"
#include "link/button_wait.h"
#include "link/line_routines.h"
#include "link/port_instance.h"
#include "link/upload_run.h"

namespace {

// The bootloader handles each handshake byte in a step of its own and must
// be ready for the next; after the fourth head byte (the reset entry it keeps
// for itself) it needs longer: it prepares the flash for writing then.
constexpr int handshakeGapMs = 5;
constexpr int afterHeadGapMs = 25;
// Whatever the bootloader says after the block count (one byte, or our
// firmware's signature) is taken by these receives of 1 ms each; a shorter
// answer costs only their time-outs.
constexpr int handshakeTailReceives = 5;
// The signature's bytes leave the board back to back; an adapter or a bridge
// may still hand them over in pieces. After a piece the next one is waited
// for this long.
constexpr int signatureRestMs = 50;

// The user has this long to press the reset button.
constexpr int buttonWindowMs = 10000;

// Waits for the command's answer while the user presses the reset button.
bool awaitButton(UploadRun& run) {
    writeLine("Press the board's reset button now (10 s)...");
    const ButtonResult pressed = commandWhileButtonPressed(buttonWindowMs);
    switch (pressed.kind) {
        case ButtonResult::Kind::answered:
        case ButtonResult::Kind::echo:  // the handshake's own check says so
            run.commandAnswer = pressed.answer;
            return true;
        case ButtonResult::Kind::late: return run.stop(UploadStatus::lateAnswer);
        case ButtonResult::Kind::talking: return run.stop(UploadStatus::talking);
        case ButtonResult::Kind::nothing: return run.stop(UploadStatus::noAnswer);
        case ButtonResult::Kind::lineLost: return run.stop(UploadStatus::lineLost);
        case ButtonResult::Kind::adapterStuck: return run.stop(UploadStatus::adapterStuck);
    }
    return run.stop(UploadStatus::noAnswer);
}

bool restartAndCommand(UploadRun& run) {
    if (run.settings.listening) {
        // Asked who it is a moment ago: the bootloader listens.
        serialPort->discardInput();
    } else if (run.settings.reset == ResetMode::button) {
        return awaitButton(run);
    } else {
        switch (restartIntoBootloader(run.settings.reset)) {
            case Restart::done: break;
            case Restart::adapterStuck: return run.stop(UploadStatus::adapterStuck);
            case Restart::keepsSending: return run.stop(UploadStatus::targetKeepsSending);
        }
    }
    if (!sendAndSettle(run, commandByte, 0)) return false;
    const LinkClock::time_point sentAt = linkNow();
    if (!awaitAnswer(run, UploadStatus::noAnswer)) return false;
    // A bootloader answers the command byte at once: what its answer took
    // is the way there and back, which a network or a slow adapter adds to
    // every later answer too.
    run.lateByMs = std::max(serialPort->roundTripMs(), msSince(sentAt));
    pauseMs(msUntil(sentAt + std::chrono::milliseconds(handshakeGapMs)));
    run.commandAnswer = *serialPort->receiveByte(1);
    pauseMs(handshakeGapMs);
    // A bootloader that answers the command with several bytes has said all
    // of them by now; only what comes after the block count is its answer
    // to that. A program says more.
    if (static_cast<std::size_t>(serialPort->discardInput()) >= mostBytesOfABootloader) {
        return run.stop(UploadStatus::talking);
    }
    return true;
}

// A TX-RX jumper, or a program that echoes, "answers" every step with the
// step's own bytes.
bool echoed(const UploadRun& run) {
    if (run.commandAnswer != commandByte || run.stream.size() < 4) return false;
    return std::equal(run.stream.begin(), run.stream.begin() + 4, run.head.begin());
}

bool soundSoFar(UploadRun& run) {
    // What came back is what was sent: no bootloader took the count.
    if (echoed(run)) {
        setBoardHolds(holdsOldProgram);
        return run.stop(UploadStatus::echo);
    }
    // A program talks on and on; a bootloader says a few bytes at most.
    if (run.stream.size() > mostBytesOfABootloader) return run.stop(UploadStatus::talking);
    return true;
}

}  // namespace

bool sendAndSettle(UploadRun& run, std::uint8_t value, int pauseAfterMs) {
    if (!serialPort->sendByte(value) || !serialPort->waitUntilSent()) return run.stop(UploadStatus::adapterStuck);
    pauseMs(pauseAfterMs);
    return true;
}

bool awaitAnswer(UploadRun& run, UploadStatus ifSilent, int boundMs) {
    switch (awaitReply(boundMs)) {
        case InputWait::ready: return true;
        case InputWait::lineLost: return run.stop(UploadStatus::lineLost);
        case InputWait::timedOut: return run.stop(ifSilent);
    }
    return run.stop(UploadStatus::lineLost);
}

bool handshake(UploadRun& run) {
    if (!restartAndCommand(run)) return false;
    // The first four bytes of the application, its reset entry: announced
    // here and sent again as the start of block 1.
    for (unsigned i = 0; i < 4; ++i) {
        if (!sendAndSettle(run, run.head[i], i < 3 ? handshakeGapMs : afterHeadGapMs)) {
            return false;
        }
    }
    // From the block count on, a bootloader of ours, version 2, may erase its
    // old program's entry, whatever of its answer reaches the tool: a single
    // byte on the way back can be damaged into any other.
    mayHaveErased();
    if (!sendAndSettle(run, run.blockCount, handshakeGapMs)) return false;
    for (int i = 0; i < handshakeTailReceives; ++i) {
        if (const auto byte = serialPort->receiveByte(1)) run.stream.push_back(*byte);
        if (i + 1 < handshakeTailReceives) pauseMs(handshakeGapMs);
    }
    // On a slow way back the answer is still under way.
    if (run.lateByMs > 0 && run.stream.empty()) {
        if (awaitReply(2 * run.lateByMs) == InputWait::ready) serialPort->takeWaiting(run.stream);
    }
    return soundSoFar(run);
}

// Waits up to signatureRestMs (grown for a slow way back) for one more byte
// of the stream.
bool streamGrew(UploadRun& run) {
    const auto byte = serialPort->receiveByte(run.grown(signatureRestMs));
    if (!byte) return false;
    run.stream.push_back(*byte);
    serialPort->takeWaiting(run.stream);
    return true;
}

SignatureRead settledSignature(UploadRun& run) {
    serialPort->takeWaiting(run.stream);
    SignatureRead signature = readSignature(run.stream);
    while (signature.kind == SignatureRead::Kind::beginning && run.stream.size() <= mostBytesOfABootloader &&
           streamGrew(run)) {
        signature = readSignature(run.stream);
    }
    return readAsSettled(run.stream);
}

bool takeSignature(UploadRun& run, const SignatureRead& signature) {
    run.conversation = &conversationFor(signature);
    run.decided = true;
    if (signature.version < 2) return true;
    if (signature.status == statusProtected) return run.stop(UploadStatus::writeProtected);
    return true;
}

bool settleBeforeFirstBlock(UploadRun& run) {
    const SignatureRead signature = settledSignature(run);
    if (!soundSoFar(run)) return false;
    switch (signature.kind) {
        case SignatureRead::Kind::nothing:
        case SignatureRead::Kind::oneByte:
            // Block 1 goes out as to any bootloader; a late signature of
            // ours may still come before its answer.
            return true;
        case SignatureRead::Kind::damaged:
        case SignatureRead::Kind::beginning:
            return run.damagedAnswer();
        case SignatureRead::Kind::ours: break;
    }
    if (!takeSignature(run, signature)) return false;
    // A byte that came while the board erases its old entry would be lost.
    pauseMs(run.conversation->pauseBeforeBlocksMs);
    // Nothing more is said before block 1: a byte now is damage (a doubled
    // status) or a program.
    if (serialPort->bytesWaiting() > 0) {
        serialPort->takeWaiting(run.stream);
        return run.damagedAnswer();
    }
    return true;
}
