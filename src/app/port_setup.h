// Creating, opening and configuring the serial port at the start of a run.
#pragma once

#include <string>

// Creates serialPort, opens portName and sets the line to 57600 baud, 8 data
// bits, no parity, two stop bits, no flow control, raw. A device that cannot
// be opened or is not a terminal ends the run with a message, before the HEX
// file is looked at and without a byte written to it.
void openConfiguredPort(const std::string& portName);

// Empties what the target sent before this run; a target that never stops
// sending ends the run.
void drainStaleInput(const std::string& portName);

// The one line (and hint) for a device that cannot be opened.
std::string openFailureMessage(const std::string& portName, int errnum);
