// The texts about a port that someone else holds, that was refused, or that
// was not found. Pure functions of the survey's values: every line is made
// here and nothing is looked up.
//
// Every function returns its lines joined by LF, without a LF after the last
// one (failRun adds it; writeText needs one added), and "" when it has
// nothing to say. Names that come from outside (process names, USB strings)
// have their control characters replaced by '?', so a device or a process
// cannot send escape sequences to the terminal through them.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "system/port_survey.h"

// The lines after "Error: cannot open port P: Permission denied", each
// starting with two blanks: which group to join, to log in again, that only
// root (or the owner) may open the device, or the mode that refuses the
// group. "" when the facts are not known.
std::string permissionHint(const std::string& portName, const PortAccess& access);

// "Error: port P is busy: another program has it open", then per holder
// "  It is open in NAME (pid N)."
std::string busyPortMessage(const std::string& portName, const std::vector<PortHolder>& holders);

// Per holder: " Warning: P is also open in NAME (pid N); it may take the
// bootloader's answers". "" for no holders.
std::string sharedPortWarning(const std::string& portName, const std::vector<PortHolder>& holders);

// "  Serial adapters found:" and a line per adapter,
// "    /dev/ttyUSB0  FT232R USB UART (by-id: usb-FTDI_...)", or
// "  No serial adapter found: is it plugged in?".
std::string adapterListText(const std::vector<SerialAdapter>& adapters);

// A mode as ls shows it and in octal, the form chmod and udev rules take:
// "crw-rw---- (0660)".
std::string modeText(mode_t mode);
