// Signal dispositions of the run.
#pragma once

#include <array>
#include <string>

// A closed pipe on standard output becomes a write error (reported, status
// 217) instead of killing the process; an interrupt, termination or any other
// signal whose default ends the process drops the target's reset lines and
// closes the port before the process ends by it.
void installSignalHandlers();

// What an interrupt leaves behind, for the line it prints.
enum class RunStage {
    beforeTheBoard,  // nothing was sent to the board yet
    upload,          // the board may hold part of a new program
    lookingOnly,     // --verify and --probe: nothing is written
};
void enterStage(RunStage stage);

// What an interrupt during the upload prints under its first line, for each
// set of possibilities of link/board_holds.h: made before the upload begins,
// since a signal handler may not build text.
void setUploadInterruptTexts(const std::array<std::string, 16>& texts);

// While the conversation with the board runs, Ctrl-Z and a background job's
// terminal access must not stop the tool: a stopped tool lets the bootloader
// give up in the middle of a block. The earlier dispositions come back after.
void holdJobControlStops();
void releaseJobControlStops();
