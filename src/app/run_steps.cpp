#include "app/run_steps.h"

#include <unistd.h>

#include "app/command_line.h"
#include "app/port_setup.h"
#include "app/probe_run.h"
#include "app/run_end.h"
#include "app/run_messages.h"
#include "app/signals.h"
#include "app/verify_run.h"
#include "console/console_output.h"
#include "image/hex_loader.h"
#include "link/port_instance.h"
#include "link/upload.h"
#include "system/adapter_speed.h"

namespace {

// The conversation with the board, whatever standard output does meanwhile.
void uploadProgram() {
    if (resetMode != ResetMode::button && !serialPort->modemLinesWork()) warn(noModemLinesWarning(portName));
    std::array<std::string, 16> interrupted;
    for (unsigned holds = 0; holds < interrupted.size(); ++holds) {
        interrupted[holds] = "\nError: interrupted\n" + boardHoldsText(holds, portName, fileName) + "\n";
    }
    setUploadInterruptTexts(interrupted);
    holdJobControlStops();
    enterStage(RunStage::upload);
    const bool fastLine = lineSpeed == LineSpeed::fast ||
                          (lineSpeed == LineSpeed::automatic && adapterRunsAtQuarterMegabaud(portName));
    const UploadOutcome outcome = uploadImage({showBar, resetMode, fastLine});
    releaseJobControlStops();
    switch (outcome.status) {
        case UploadStatus::done:
            return;
        case UploadStatus::outputFailed:
            failIo("cannot write to standard output", outcome.errnum);
        default:
            // The message stands on a line of its own, not after the bar.
            if (outcome.barLineOpen) writeText("\n");
            failRun(uploadFailureMessage(portName, fileName, outcome, sharedPortHint, resetMode));
    }
}

}  // namespace

void answerCommandLine(int argc, const char* const* argv) {
    const CommandLineReading reading = readCommandLine(argc, argv);
    switch (reading.request) {
        case CommandLineRequest::usage:
            writeText(usageText());
            endRun(exitUsage);
        case CommandLineRequest::help:
            writeText(helpText());
            endRun(exitSuccess);
        case CommandLineRequest::version:
            writeText(versionText());
            endRun(exitSuccess);
        case CommandLineRequest::mistake:
            writeLine(reading.mistake);
            endRun(reading.status);
        case CommandLineRequest::run:
            break;
    }
    warn(unknownOptionWarning(argc, argv));
}

void refuseTerminalInput() {
    if (task == Task::probe || !fileName.empty() || ::isatty(STDIN_FILENO) != 1) return;
    writeLine("Error: the HEX file would come from standard input, which is a terminal"
              "\n  Pipe it in or name the file, for example:"
              "\n  stm8_corvex " + portName + " - < app.ihx");
    endRun(exitFailure);
}

void loadProgram(const std::string& fileName) {
    if (task == Task::probe) return;
    const LoadOutcome outcome = loadHexFile(fileName);
    switch (outcome.status) {
        case LoadStatus::loaded:
            if (flashImage[applicationStart] != resetVectorOpcode) {
                failRun(resetVectorMessage(fileName, flashImage[applicationStart]));
            }
            return;
        case LoadStatus::readFailed:
            failIo("cannot read " + shownFileName(fileName), outcome.errnum);
        case LoadStatus::closeFailed:
            failIo("cannot close " + shownFileName(fileName), outcome.errnum);
        default:
            failRun(loadFailureMessage(fileName, outcome));
    }
}

void runTask() {
    switch (task) {
        case Task::upload:
            uploadProgram();
            finishRun();
        case Task::verify:
            endWithVerification();
        case Task::probe:
            endWithProbe();
    }
    finishRun();
}

void finishRun() {
    releasePort();
    endRun(exitSuccess);
}
