// What the user reads when a port on another machine (rfc2217://host:port)
// cannot be used: pure texts, each a first line saying what happened
// ("Error: ...") and indented lines saying what to do, no final LF.
#pragma once

#include <string>

#include "link/line_routines.h"
#include "link/rfc2217_port.h"

// For every failure kind but none.
std::string remotePortFailureMessage(const std::string& portName, const RemotePortFailure& failure);

// The server answered no modem-line request, and `reset` names one line
// (dtr or rts) that was to restart the board.
std::string remoteNoModemLinesMessage(const std::string& portName, ResetMode reset);

// What the server said, as one quoted line of at most `most` printable
// characters: its first non-empty line, anything unprintable as '?'.
std::string quotedServerText(const std::string& text, std::size_t most = 60);
