// Standard output of the run: one 256-byte buffer in front of file descriptor 1.
//
// On a terminal every write operation goes out at once, so each piece of text
// and each bar cell shows immediately; to a pipe or a file the buffer is
// written when it is full and at program end. Whether standard output is a
// terminal is decided here and nowhere else.
#pragma once

#include <string_view>

// True when standard output is a terminal (decided once, at the first ask).
bool stdoutIsTerminal();

// Appends text to the buffer; on a terminal, writes it out at once.
// A failing write ends the run with the input/output failure status.
void writeText(std::string_view text);

// writeText(text) followed by a single LF, as one write operation.
void writeLine(std::string_view text);

// Writes out whatever the buffer holds.
void flushOutput();

// Tests only: send the output to another descriptor and choose whether it
// counts as a terminal. Discards nothing already buffered.
void redirectOutputForTest(int fd, bool isTerminal);
