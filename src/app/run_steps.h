// The steps of a run that can end it. Each step asks a lower layer, which says
// what happened; a failure is printed here and the run ends here.
#pragma once

#include <string>

// Reads the arguments. Usage, help and version requests end the run here; a
// third argument other than "notxbar" gets a warning on standard error.
void answerCommandLine(int argc, const char* const* argv);

// Loads the HEX file into the flash image, or says why not and ends the run.
void loadProgram(const std::string& fileName);

// Writes the program into the target, or says why not and ends the run.
void uploadProgram(const std::string& portName, bool showBar);

// Releases the port and ends the run with success.
[[noreturn]] void finishRun();
