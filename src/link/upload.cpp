#include "link/upload.h"

#include <algorithm>
#include <vector>

#include "console/clock.h"
#include "console/console_output.h"
#include "console/progress_bar.h"
#include "image/hex_loader.h"
#include "link/bootloader_commands.h"
#include "link/line_routines.h"
#include "link/port_instance.h"
#include "link/stage_frames.h"
#include "link/stage_upload.h"
#include "link/upload_run.h"

namespace {

// The last block is acknowledged; a short pause before the restart lets the
// bootloader finish with it.
constexpr int beforeFinalResetMs = 10;

void writeOpeningLines(UploadRun& run) {
    writeLine("corvex_stm8 v0.1");
    writeLine("(c) 2026 the stm8_corvex authors");
    writeText("\n Bytes to write: " + std::to_string(run.byteCount) + "\n");
    if (bytesBelowApplication > 0) {
        writeLine(" Warning: " + std::to_string(bytesBelowApplication) + " bytes below 0x8000 are not written");
    }
    if (run.settings.showBar) {
        writeText("\n");
        drawEmptyBar(static_cast<std::uint8_t>(run.barWidth + 1));
        writeText("\r");
        run.outcome.barLineOpen = true;
    } else {
        writeLine(" please wait...");
    }
}

void writeClosingLines(UploadRun& run) {
    if (run.settings.showBar) {
        finishBar(run.barWidth, startStamp);
        writeText("\n");
        run.outcome.barLineOpen = false;
    }
    writeText("\n");
    const MillisecondStamp endStamp = readClock();
    writeLine(" Flashing time: " + elapsedSecondsText(startStamp, endStamp) + "s  ");
    writeText("\n");
    if (run.outcome.verifiedBytes > 0) {
        writeLine(" Verified: " + std::to_string(run.outcome.verifiedBytes) + " bytes read back from the flash match");
    }
    if (run.conversation->flow == Flow::stage && run.outcome.blocksWritten < run.blockCount) {
        writeLine(" Unchanged: " + std::to_string(run.blockCount - run.outcome.blocksWritten) + " of " +
                  std::to_string(run.blockCount) + " blocks held the program already");
    }
    if (!run.outcome.startConfirmed) {
        writeLine(" The board did not confirm the start; it starts the program by itself within 5 s.");
    }
    if (run.settings.reset == ResetMode::button && run.conversation->ending == Ending::resetPulse) {
        writeLine(" Press reset to start the new program");
    }
    writeLine(" stm8_corvex done, thank you");
}

// The CRC-16 of the flash as our bootloader read it back, low byte first.
// The board is silent after it, waiting for the start command; a doubled
// answer to the last block before it is passed over: the CRC is the last
// four bytes.
constexpr int afterCrcQuietMs = 20;

bool receiveFlashCrc(UploadRun& run, std::uint16_t& crc) {
    std::vector<std::uint8_t> got;
    // Each piece within the bound: a bridge may hand the four bytes over in
    // pieces.
    while (got.size() < checkSize) {
        if (!awaitAnswer(run, UploadStatus::noVerification, areaCrcBoundMs)) return false;
        serialPort->takeWaiting(got);
    }
    while (awaitReply(run.grown(afterCrcQuietMs)) == InputWait::ready) {
        serialPort->takeWaiting(got);
        if (got.size() > checkSize + mostBytesOfABootloader) return run.stop(UploadStatus::talking);
    }
    crc = static_cast<std::uint16_t>(got[got.size() - 2] | got[got.size() - 1] << 8);
    return true;
}

// Ours from version 2: the board reports what its flash holds; only when that
// is the image does the start command store the entry and run the program.
bool verifyAndStart(UploadRun& run) {
    std::uint16_t flashCrc = 0;
    if (!receiveFlashCrc(run, flashCrc)) return false;
    if (flashCrc != applicationCrc(flashImage, run.blockCount)) return run.stop(UploadStatus::flashDiffers);
    // Only version 2, which erased its entry at its status, reads the blocks
    // back to this CRC; a single byte on the way back never told the version
    // for sure.
    run.versionConfirmed = true;
    erased();
    // The board read back whole blocks; the program's own bytes are what the
    // user counts, as in " Bytes to write".
    run.outcome.verifiedBytes = static_cast<unsigned>(run.byteCount);
    int answer = -1;
    // From the start command on the board may have stored the entry: a 15
    // may be a 06 the line damaged.
    const StartResult result = startProgram(answerBoundMs, answer);
    addBoardHolds(holdsNewProgram);
    switch (result) {
        case StartResult::started: break;
        case StartResult::lineLost: return run.stop(UploadStatus::lineLost);
        case StartResult::adapterStuck: return run.stop(UploadStatus::adapterStuck);
        case StartResult::nothingStored:
        case StartResult::noAnswer:
        case StartResult::otherAnswer:
            run.outcome.answer = answer;
            return run.stop(UploadStatus::notStarted);
    }
    setBoardHolds(holdsNewProgram);
    writeClosingLines(run);
    return true;
}

bool closeAndRestart(UploadRun& run) {
    // Every block was taken; the tool can know no more of the board.
    setBoardHolds(holdsNewProgram);
    writeClosingLines(run);
    pauseMs(beforeFinalResetMs);
    return pulseReset(run.settings.reset) || run.stop(UploadStatus::adapterStuck);
}

bool finish(UploadRun& run) {
    switch (run.conversation->ending) {
        case Ending::resetPulse: return closeAndRestart(run);
        case Ending::verifyAndStart: return verifyAndStart(run);
    }
    return false;
}

// A damaged answer after the block count starts the handshake over this
// many times in all.
constexpr unsigned handshakeAttempts = 3;

// One handshake and, when it comes through, the rest of the upload. False
// on a failure, with run.startOver when a new handshake may mend it.
bool attempt(UploadRun& run) {
    if (!handshake(run)) return false;
    if (!run.openingWritten) {
        writeOpeningLines(run);
        run.openingWritten = true;
    }
    if (!settleBeforeFirstBlock(run)) return false;
    if (run.conversation->flow == Flow::stage) {
        if (!stageUpload(run)) return false;
        writeClosingLines(run);
        return true;
    }
    return sendBlocks(run) && finish(run);
}

// Back to the state before a handshake, keeping what was written to the
// console and what the board may hold.
void forNextAttempt(UploadRun& run) {
    // The handshake is at 57,600 baud, whatever the stage had switched to.
    if (run.outcome.fastLine) {
        [[maybe_unused]] const bool back = serialPort->setSpeed(stage::baseBaud);
        run.outcome.fastLine = false;
    }
    run.conversation = &unknownBootloader;
    run.decided = false;
    run.versionConfirmed = false;
    run.stream.clear();
    run.startOver = false;
    run.sent = 0;
    run.outcome.status = UploadStatus::done;
    run.outcome.answer = -1;
    run.outcome.block = 0;
}

}  // namespace

UploadOutcome uploadImage(const UploadSettings& settings) {
    UploadRun run;
    run.settings = settings;
    if (settings.showBar) run.barWidth = barWidthFor(terminalColumns());
    // The loader guarantees 0x8000 <= highestAddress <= 0x9E3F, so the count
    // is 1 to 7744 and the block count 1 to 121.
    run.byteCount = highestAddress - applicationStart + 1;
    run.blockCount = static_cast<std::uint8_t>((run.byteCount + int{blockSize} - 1) / int{blockSize});
    run.outcome.blockCount = run.blockCount;
    std::copy_n(flashImage.begin() + applicationStart, run.head.size(), run.head.begin());
    setBoardHolds(holdsOldProgram);
    for (unsigned n = 1;; ++n) {
        run.outcome.attempts = n;
        if (attempt(run)) break;
        if (!run.startOver || n == handshakeAttempts) {
            run.outcome.holds = boardHolds();
            return run.outcome;
        }
        forNextAttempt(run);
    }
    run.outcome.holds = boardHolds();
    // Standard output failing did not stop the conversation; now it is said.
    flushOutput();
    if (outputError() != 0) {
        run.outcome.errnum = outputError();
        run.outcome.status = UploadStatus::outputFailed;
    }
    return run.outcome;
}

UploadOutcome lookThroughStage(const UploadSettings& settings, const std::array<std::uint8_t, 4>& head,
                               unsigned blocks, bool crcsOfStored, BoardLook& look) {
    UploadRun run;
    run.settings = settings;
    run.settings.showBar = false;
    run.head = head;
    run.blockCount = static_cast<std::uint8_t>(blocks);
    run.outcome.blockCount = run.blockCount;
    if (!handshake(run) || !settleBeforeFirstBlock(run)) return run.outcome;
    if (run.conversation->flow != Flow::stage) {
        // Only a version 3 says so after identify: a damaged signature.
        run.stop(UploadStatus::damagedAnswer);
        run.outcome.damaged = run.stream;
        return run.outcome;
    }
    stageLook(run, crcsOfStored, look);
    return run.outcome;
}
