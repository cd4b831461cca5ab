// The command line:
//   stm8_corvex [--reset=MODE] [--speed=SPEED] port filename [notxbar]
//   stm8_corvex [--reset=MODE] --verify port filename
//   stm8_corvex [--reset=MODE] --probe port
//   stm8_corvex -h | --help | -V | --version
#pragma once

#include <string>
#include <string_view>

#include "link/line_routines.h"

enum class Task {
    upload,  // write the program
    verify,  // compare the board's program with the file, writing nothing
    probe,   // check the adapter, the wiring and the bootloader, writing nothing
};

// Program-wide values taken from the arguments.
extern std::string portName;   // the port, at most 255 bytes
extern std::string fileName;   // the HEX file, at most 255 bytes; "" for standard input
extern bool showBar;           // false only for a third argument of exactly "notxbar"
extern Task task;
extern ResetMode resetMode;

// The line's speed once our bootloader's stage (version 3) runs.
enum class LineSpeed {
    automatic,  // 250,000 baud where the adapter runs at it exactly, else 57,600
    base,       // 57,600 throughout
    fast,       // ask for 250,000 whatever the adapter
};
extern LineSpeed lineSpeed;

enum class CommandLineRequest {
    run,      // the values above are set
    usage,    // too few arguments
    help,     // -h or --help
    version,  // -V or --version
    mistake,  // an argument the tool cannot take: the reading says which
};

struct CommandLineReading {
    CommandLineRequest request = CommandLineRequest::run;
    std::string mistake;  // the message, when request is mistake
    int status = 0;       // the exit status for it
};

// Sets the values above when the request is run.
CommandLineReading readCommandLine(int argc, const char* const* argv);

// The usage text, eleven lines, each ended by LF.
std::string_view usageText();

// The usage text and every option.
std::string helpText();

// The name as the banner shows it, and the version; LF-ended.
std::string versionText();

// The warning for a third argument that is not "notxbar" (which keeps the
// bar on), or an empty text when there is nothing to warn about.
std::string unknownOptionWarning(int argc, const char* const* argv);
