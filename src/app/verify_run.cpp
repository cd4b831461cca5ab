#include "app/verify_run.h"

#include <algorithm>
#include <array>
#include <vector>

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
#include "link/stage_frames.h"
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
        return identifyWhileButtonPressed(buttonWindowMs, grownForThePort(buttonRetryMs), areaCrcBoundMs);
    }
    switch (restartIntoBootloader(resetMode)) {
        case Restart::done: break;
        case Restart::adapterStuck: failOnLine(UploadStatus::adapterStuck);
        case Restart::keepsSending: failOnLine(UploadStatus::targetKeepsSending);
    }
    return identifyBootloader(areaCrcBoundMs);
}

// Version 3 shows its flash through its stage: block by block, and the
// entry that starts the program.
[[noreturn]] void endWithStageVerification(unsigned blocks) {
    std::array<std::uint8_t, 4> head{};
    std::copy_n(flashImage.begin() + applicationStart, head.size(), head.begin());
    UploadSettings settings;
    settings.showBar = false;
    settings.reset = resetMode;
    settings.listening = true;
    BoardLook look;
    UploadOutcome outcome = lookThroughStage(settings, head, blocks, false, look);
    releaseJobControlStops();
    if (outcome.status != UploadStatus::done) {
        outcome.holds = holdsOldProgram;
        failRun(uploadFailureMessage(portName, fileName, outcome, {}, resetMode));
    }
    std::vector<unsigned> differ;
    for (unsigned k = 0; k < blocks && k < look.blockCrcs.size(); ++k) {
        if (look.blockCrcs[k] != stage::blockCrc(flashImage, k)) differ.push_back(k + 1);
    }
    const std::array<std::uint8_t, 4> entry = {head[0], static_cast<std::uint8_t>(blocks), head[2], head[3]};
    if (!differ.empty() || look.entry != entry) {
        failRun(blocksDifferText(portName, fileName, differ, blocks, look.entry, entry));
    }
    writeLine(verifiedText(fileName, highestAddress - applicationStart + 1u));
    releasePort();
    endRun(exitSuccess);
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
    if (board.version >= 3) endWithStageVerification(blocks);
    const std::uint16_t crc = applicationCrc(flashImage, blocks);
    // The board listens now; its program starts when the listening window
    // has passed.
    releaseJobControlStops();
    if (board.blocks != blocks || board.crc != crc) failRun(differsText(portName, fileName, board, blocks, crc));
    writeLine(verifiedText(fileName, highestAddress - applicationStart + 1u));
    releasePort();
    endRun(exitSuccess);
}
