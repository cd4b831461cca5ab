// The command line: stm8_corvex port filename [notxbar]
#pragma once

#include <string>
#include <string_view>

// Program-wide values taken from the arguments.
extern std::string portName;   // argument 1, at most 255 bytes
extern std::string fileName;   // argument 2, at most 255 bytes
extern bool showBar;           // false only for a third argument of exactly "notxbar"

enum class CommandLineRequest {
    upload,   // port and file given: the values above are set
    usage,    // too few arguments
    help,     // -h or --help alone
    version,  // --version alone
};

// Sets the values above when the request is an upload.
CommandLineRequest readCommandLine(int argc, const char* const* argv);

// The usage text, eleven lines, each ended by LF.
std::string_view usageText();

// "stm8_corvex <version>" and LF.
std::string versionText();

// An argument cut after its 255th byte.
std::string cutArgument(std::string_view argument);

// The warning for a third argument that is not "notxbar" (which keeps the
// bar on), or an empty text when there is nothing to warn about.
std::string unknownOptionWarning(int argc, const char* const* argv);
