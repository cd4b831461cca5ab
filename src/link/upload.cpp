#include "link/upload.h"

#include <cstdint>

#include "app/run_end.h"
#include "console/clock.h"
#include "console/console_output.h"
#include "console/progress_bar.h"
#include "image/hex_loader.h"
#include "link/line_routines.h"
#include "link/port_instance.h"

namespace {

constexpr std::uint8_t commandByte = 0x75;  // 'u'
constexpr int blockSize = 64;

// How long the target may stay silent (or keep talking while we drain)
// before the run gives up. A bootloader answers within milliseconds and
// writes a block in about 5 ms; 2 s leaves room for a slow adapter.
constexpr int answerBoundMs = 2000;
constexpr int drainBoundMs = 2000;

// Pauses of the handshake. The bootloader handles each handshake byte in a
// step of its own and must be ready for the next; after the fourth head byte
// (the reset entry it keeps for itself) it needs longer.
constexpr int handshakeGapMs = 5;
constexpr int afterHeadGapMs = 25;
// Whatever the bootloader says after the block count (one byte or several)
// is taken by these receives of 1 ms each; a shorter answer costs only their
// time-outs.
constexpr int handshakeTailReceives = 5;
// The last byte is acknowledged; a short pause before the restart lets the
// bootloader finish with it.
constexpr int beforeFinalResetMs = 10;

struct UploadRun {
    const std::string& portName;
    bool showBar;
    bool barLineOpen = false;
};

// Ends the bar's line first, so the message stands on a line of its own.
[[noreturn]] void abandon(UploadRun& run, const std::string& message) {
    if (run.barLineOpen) writeText("\n");
    failRun(message);
}

void drainOrFail(UploadRun& run) {
    if (!drainInput(drainBoundMs)) {
        abandon(run, targetKeepsSendingMessage(run.portName, drainBoundMs));
    }
}

[[noreturn]] void lineLost(UploadRun& run) {
    abandon(run, "Error: lost the connection to " + run.portName + " (adapter unplugged?)");
}

void sendAndSettle(std::uint8_t value, int pause) {
    serialPort->sendByte(value);
    serialPort->waitUntilSent();
    pauseMs(pause);
}

void awaitCommandAnswer(UploadRun& run) {
    switch (awaitReply(answerBoundMs)) {
        case InputWait::ready: return;
        case InputWait::lineLost: lineLost(run);
        case InputWait::timedOut:
            abandon(run, "Error: no answer from the bootloader on " + run.portName +
                             "\n  Is the board connected to this port, is its bootloader installed,"
                             "\n  and do the adapter's DTR and RTS lines reach its reset?");
    }
}

void awaitBlockAnswer(UploadRun& run, unsigned block, unsigned blockCount) {
    switch (awaitReply(answerBoundMs)) {
        case InputWait::ready: return;
        case InputWait::lineLost: lineLost(run);
        case InputWait::timedOut:
            abandon(run, "Error: block " + std::to_string(block) + " of " + std::to_string(blockCount) +
                             " was not acknowledged");
    }
}

void handshake(UploadRun& run, std::uint8_t blockCount) {
    pulseReset();
    drainOrFail(run);
    sendAndSettle(commandByte, handshakeGapMs);
    awaitCommandAnswer(run);
    serialPort->receiveByte(1);
    serialPort->waitUntilSent();
    pauseMs(handshakeGapMs);
    // The first four bytes of the application, its reset entry: announced
    // here and sent again as the start of block 1.
    for (unsigned i = 0; i < 4; ++i) {
        sendAndSettle(flashImage[applicationStart + i], i < 3 ? handshakeGapMs : afterHeadGapMs);
    }
    sendAndSettle(blockCount, handshakeGapMs);
    for (int i = 0; i < handshakeTailReceives; ++i) {
        serialPort->receiveByte(1);
        if (i + 1 < handshakeTailReceives) pauseMs(handshakeGapMs);
    }
}

void writeOpeningLines(UploadRun& run, int byteCount) {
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
        run.barLineOpen = true;
    } else {
        writeLine(" please wait...");
    }
}

void sendBlocks(UploadRun& run, int byteCount, std::uint8_t blockCount) {
    std::uint16_t sent = 0;
    for (unsigned block = 1; block <= blockCount; ++block) {
        const unsigned first = applicationStart + blockSize * (block - 1);
        for (unsigned i = 0; i < blockSize; ++i) {
            serialPort->sendByte(flashImage[first + i]);
            serialPort->waitUntilSent();
            ++sent;
            if (run.showBar) {
                updateBar(static_cast<std::uint16_t>(byteCount), sent, '#', 50, startStamp);
                writeText("\r");
            }
        }
        awaitBlockAnswer(run, block, blockCount);
        serialPort->receiveByte(1);
    }
}

void writeClosingLines(UploadRun& run) {
    if (run.showBar) {
        finishBar(50, startStamp);
        writeText("\n");
        run.barLineOpen = false;
    }
    writeText("\n");
    const MillisecondStamp endStamp = readClock();
    writeLine(" Flashing time: " + elapsedSecondsText(startStamp, endStamp) + "s  ");
    writeText("\n");
    writeLine(" stm8_corvex done, thank you");
}

}  // namespace

void uploadImage(const std::string& portName, bool showBar) {
    UploadRun run{portName, showBar};
    // The loader guarantees 0x8000 <= highestAddress <= 0x9E3F, so the count
    // is 1 to 7744 and the block count 1 to 121.
    const int byteCount = highestAddress - applicationStart + 1;
    const auto blockCount = static_cast<std::uint8_t>((byteCount + blockSize - 1) / blockSize);
    handshake(run, blockCount);
    writeOpeningLines(run, byteCount);
    drainOrFail(run);
    sendBlocks(run, byteCount, blockCount);
    writeClosingLines(run);
    pauseMs(beforeFinalResetMs);
    pulseReset();
}
