#include "app/verify_run.h"

#include "app/command_line.h"
#include "app/run_end.h"
#include "app/run_messages.h"
#include "app/signals.h"
#include "app/verify_messages.h"
#include "console/console_output.h"
#include "image/hex_loader.h"
#include "link/board_holds.h"
#include "link/bootloader_commands.h"
#include "link/line_routines.h"
#include "link/port_instance.h"
#include "link/upload.h"

namespace {

constexpr int buttonWindowMs = 10000;
constexpr int buttonRetryMs = 100;

[[noreturn]] void failOnLine(UploadStatus status) {
    UploadOutcome outcome;
    outcome.status = status;
    outcome.holds = holdsOldProgram;
    failRun(uploadFailureMessage(portName, fileName, outcome, {}, resetMode));
}

Identity askTheBoard() {
    if (resetMode == ResetMode::button) {
        writeLine("Press the board's reset button now (10 s)...");
        return identifyWhileButtonPressed(buttonWindowMs, buttonRetryMs, areaCrcBoundMs);
    }
    switch (restartIntoBootloader(resetMode)) {
        case Restart::done: break;
        case Restart::adapterStuck: failOnLine(UploadStatus::adapterStuck);
        case Restart::keepsSending: failOnLine(UploadStatus::targetKeepsSending);
    }
    return identifyBootloader(areaCrcBoundMs);
}

}  // namespace

void endWithVerification() {
    if (resetMode != ResetMode::button && !serialPort->modemLinesWork()) warn(noModemLinesWarning(portName));
    holdJobControlStops();
    enterStage(RunStage::lookingOnly);
    const Identity board = askTheBoard();
    if (board.adapterStuck) failOnLine(UploadStatus::adapterStuck);
    if (board.lineLost) failOnLine(UploadStatus::lineLost);
    if (!board.answered) failRun(notIdentifiedText(portName));
    const auto blocks = static_cast<unsigned>((highestAddress - applicationStart) / 64 + 1);
    const std::uint16_t crc = applicationCrc(flashImage, blocks);
    // The board listens now; its program starts when the listening window
    // has passed.
    releaseJobControlStops();
    if (board.blocks != blocks || board.crc != crc) failRun(differsText(portName, fileName, board, blocks, crc));
    writeLine(verifiedText(fileName, highestAddress - applicationStart + 1u));
    releasePort();
    endRun(exitSuccess);
}
