// The command line: stm8_corvex port filename [notxbar]
#pragma once

#include <string>
#include <string_view>

// Program-wide values taken from the arguments.
extern std::string portName;   // argument 1, at most 255 bytes
extern std::string fileName;   // argument 2, at most 255 bytes
extern bool showBar;           // false only for a third argument of exactly "notxbar"

// Sets the values above. False when fewer than two arguments were given.
bool readCommandLine(int argc, const char* const* argv);

// The usage text, eleven lines, each ended by LF.
std::string_view usageText();

// An argument cut after its 255th byte.
std::string cutArgument(std::string_view argument);
