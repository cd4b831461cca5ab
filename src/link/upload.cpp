#include "link/upload.h"

#include <vector>

#include "console/clock.h"
#include "console/console_output.h"
#include "console/progress_bar.h"
#include "image/hex_loader.h"
#include "link/firmware_signature.h"
#include "link/line_routines.h"
#include "link/port_instance.h"

namespace {

constexpr std::uint8_t commandByte = 0x75;  // 'u'
constexpr unsigned blockSize = 64;

// How long the target may stay silent (or keep talking while we drain)
// before the run gives up. A bootloader answers within milliseconds and
// writes a block in about 5 ms; 2 s leaves room for a slow adapter.
constexpr int answerBoundMs = 2000;
constexpr int drainBoundMs = 2000;

// Pauses of the handshake. The bootloader handles each handshake byte in a
// step of its own and must be ready for the next; after the fourth head byte
// (the reset entry it keeps for itself) it needs longer: it prepares the
// flash for writing then.
constexpr int handshakeGapMs = 5;
constexpr int afterHeadGapMs = 25;
// Whatever the bootloader says after the block count (one byte, or our
// firmware's five) is taken by these receives of 1 ms each; a shorter answer
// costs only their time-outs.
constexpr int handshakeTailReceives = 5;
// The last block is acknowledged; a short pause before the restart lets the
// bootloader finish with it.
constexpr int beforeFinalResetMs = 10;

struct UploadRun {
    bool showBar;
    UploadOutcome outcome;
    std::uint16_t sent = 0;  // image bytes sent in the block phase

    bool stop(UploadStatus status) {
        outcome.status = status;
        return false;
    }
    // False when standard output failed: the run stops where it is.
    bool outputWorks() {
        if (outputError() == 0) return true;
        outcome.errnum = outputError();
        return stop(UploadStatus::outputFailed);
    }
};

bool sendAndSettle(UploadRun& run, std::uint8_t value, int pause) {
    if (!serialPort->sendByte(value) || !serialPort->waitUntilSent()) return run.stop(UploadStatus::adapterStuck);
    pauseMs(pause);
    return true;
}

bool awaitAnswer(UploadRun& run, UploadStatus ifSilent) {
    switch (awaitReply(answerBoundMs)) {
        case InputWait::ready: return true;
        case InputWait::lineLost: return run.stop(UploadStatus::lineLost);
        case InputWait::timedOut: return run.stop(ifSilent);
    }
    return run.stop(UploadStatus::lineLost);
}

bool restartTarget(UploadRun& run) {
    return pulseReset() || run.stop(UploadStatus::adapterStuck);
}

bool drained(UploadRun& run) {
    return drainInput(drainBoundMs) || run.stop(UploadStatus::targetKeepsSending);
}

bool handshake(UploadRun& run, std::uint8_t blockCount) {
    if (!restartTarget(run) || !drained(run)) return false;
    if (!sendAndSettle(run, commandByte, handshakeGapMs)) return false;
    if (!awaitAnswer(run, UploadStatus::noAnswer)) return false;
    serialPort->receiveByte(1);
    if (!serialPort->waitUntilSent()) return run.stop(UploadStatus::adapterStuck);
    pauseMs(handshakeGapMs);
    // The first four bytes of the application, its reset entry: announced
    // here and sent again as the start of block 1.
    for (unsigned i = 0; i < 4; ++i) {
        if (!sendAndSettle(run, flashImage[applicationStart + i], i < 3 ? handshakeGapMs : afterHeadGapMs)) {
            return false;
        }
    }
    if (!sendAndSettle(run, blockCount, handshakeGapMs)) return false;
    std::vector<std::uint8_t> tail;
    for (int i = 0; i < handshakeTailReceives; ++i) {
        if (const auto byte = serialPort->receiveByte(1)) tail.push_back(*byte);
        if (i + 1 < handshakeTailReceives) pauseMs(handshakeGapMs);
    }
    completeSplitSignature(tail);
    run.outcome.wholeBlocks = isOurFirmware(tail);
    return true;
}

bool writeOpeningLines(UploadRun& run, int byteCount) {
    writeLine("corvex_stm8 v0.1");
    writeLine("(c) 2026 the stm8_corvex authors");
    writeText("\n Bytes to write: " + std::to_string(byteCount) + "\n");
    if (bytesBelowApplication > 0) {
        writeLine(" Warning: " + std::to_string(bytesBelowApplication) + " bytes below 0x8000 are not written");
    }
    if (run.showBar) {
        writeText("\n");
        drawEmptyBar(51);
        writeText("\r");
        run.outcome.barLineOpen = true;
    } else {
        writeLine(" please wait...");
    }
    return run.outputWorks();
}

// One byte more has left the port: the bar follows it.
bool countSent(UploadRun& run, int byteCount) {
    ++run.sent;
    if (!run.showBar) return true;
    updateBar(static_cast<std::uint16_t>(byteCount), run.sent, '#', 50, startStamp);
    writeText("\r");
    return run.outputWorks();
}

bool sendBlockByteByByte(UploadRun& run, const std::uint8_t* block, int byteCount) {
    for (unsigned i = 0; i < blockSize; ++i) {
        if (!serialPort->sendByte(block[i]) || !serialPort->waitUntilSent()) {
            return run.stop(UploadStatus::adapterStuck);
        }
        if (!countSent(run, byteCount)) return false;
    }
    return true;
}

// Our firmware takes the block back to back; the bar sees the same calls as
// byte by byte, once the block has left the port.
bool sendWholeBlock(UploadRun& run, const std::uint8_t* block, int byteCount) {
    if (!serialPort->sendBytes(block, blockSize) || !serialPort->waitUntilSent()) {
        return run.stop(UploadStatus::adapterStuck);
    }
    for (unsigned i = 0; i < blockSize; ++i) {
        if (!countSent(run, byteCount)) return false;
    }
    return true;
}

bool sendBlocks(UploadRun& run, int byteCount, std::uint8_t blockCount) {
    for (unsigned block = 1; block <= blockCount; ++block) {
        const std::uint8_t* bytes = flashImage.data() + applicationStart + blockSize * (block - 1);
        // A late or doubled answer to what came before must not stand in for
        // this block's answer: the next block would go out while the target
        // is still writing its flash.
        serialPort->discardInput();
        const bool sent = run.outcome.wholeBlocks ? sendWholeBlock(run, bytes, byteCount)
                                                  : sendBlockByteByByte(run, bytes, byteCount);
        if (!sent) return false;
        run.outcome.block = block;
        if (!awaitAnswer(run, UploadStatus::notAcknowledged)) return false;
        serialPort->receiveByte(1);
    }
    return true;
}

bool writeClosingLines(UploadRun& run) {
    if (run.showBar) {
        finishBar(50, startStamp);
        writeText("\n");
        run.outcome.barLineOpen = false;
    }
    writeText("\n");
    const MillisecondStamp endStamp = readClock();
    writeLine(" Flashing time: " + elapsedSecondsText(startStamp, endStamp) + "s  ");
    writeText("\n");
    writeLine(" stm8_corvex done, thank you");
    return run.outputWorks();
}

}  // namespace

UploadOutcome uploadImage(bool showBar) {
    UploadRun run{showBar, {}};
    // The loader guarantees 0x8000 <= highestAddress <= 0x9E3F, so the count
    // is 1 to 7744 and the block count 1 to 121.
    const int byteCount = highestAddress - applicationStart + 1;
    const auto blockCount = static_cast<std::uint8_t>((byteCount + int{blockSize} - 1) / int{blockSize});
    run.outcome.blockCount = blockCount;
    const bool written = handshake(run, blockCount) && writeOpeningLines(run, byteCount) && drained(run) &&
                         sendBlocks(run, byteCount, blockCount) && writeClosingLines(run);
    if (!written) return run.outcome;
    pauseMs(beforeFinalResetMs);
    restartTarget(run);
    return run.outcome;
}
