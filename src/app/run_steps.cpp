#include "app/run_steps.h"

#include <unistd.h>

#include "app/command_line.h"
#include "app/port_setup.h"
#include "app/run_end.h"
#include "app/run_messages.h"
#include "console/console_output.h"
#include "image/hex_loader.h"
#include "link/port_instance.h"
#include "link/upload.h"

void answerCommandLine(int argc, const char* const* argv) {
    switch (readCommandLine(argc, argv)) {
        case CommandLineRequest::usage:
            writeText(usageText());
            endRun(exitUsage);
        case CommandLineRequest::help:
            writeText(usageText());
            endRun(exitSuccess);
        case CommandLineRequest::version:
            writeText(versionText());
            endRun(exitSuccess);
        case CommandLineRequest::upload:
            break;
    }
    const std::string warning = unknownOptionWarning(argc, argv);
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, warning.data(), warning.size());
}

void loadProgram(const std::string& fileName) {
    const LoadOutcome outcome = loadHexFile(fileName);
    switch (outcome.status) {
        case LoadStatus::loaded:
            return;
        case LoadStatus::readFailed:
            failIo("cannot read " + shownFileName(fileName), outcome.errnum);
        case LoadStatus::closeFailed:
            failIo("cannot close " + shownFileName(fileName), outcome.errnum);
        default:
            failRun(loadFailureMessage(fileName, outcome));
    }
}

void uploadProgram(const std::string& portName, bool showBar) {
    const UploadOutcome outcome = uploadImage(showBar);
    switch (outcome.status) {
        case UploadStatus::done:
            return;
        case UploadStatus::outputFailed:
            failIo("cannot write to standard output", outcome.errnum);
        default:
            // The message stands on a line of its own, not after the bar.
            if (outcome.barLineOpen) writeText("\n");
            failRun(uploadFailureMessage(portName, outcome, sharedPortHint));
    }
}

void finishRun() {
    releasePort();
    endRun(exitSuccess);
}
