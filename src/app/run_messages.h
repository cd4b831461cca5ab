// What the user reads when a load or an upload fails: pure text, each message
// one or more lines (no final LF), the first saying what happened and the
// next what to do about it.
#pragma once

#include <string>

#include "image/hex_loader.h"
#include "link/upload.h"

// The name under which the HEX file is shown: standard input for "".
std::string shownFileName(const std::string& fileName);

// For every load status but loaded, readFailed and closeFailed (those are
// input/output failures with a short report of their own).
std::string loadFailureMessage(const std::string& fileName, const LoadOutcome& outcome);

// "0x9E3F", "0x1A063": an address as the user's map file shows it.
std::string addressText(std::uint32_t address);

// For every upload status but done and outputFailed. `sharedPortHint` (lines
// naming other programs that hold the port, or empty) follows the messages
// where a missing answer may be their doing. The last lines say what the
// board holds (boardHoldsText).
std::string uploadFailureMessage(const std::string& portName, const std::string& fileName,
                                 const UploadOutcome& outcome, const std::string& sharedPortHint, ResetMode reset);

// What the board holds, for the possibilities of board_holds.h: one or two
// indented lines, no final LF.
std::string boardHoldsText(unsigned holds, const std::string& portName, const std::string& fileName);

// Every STM8 reset vector begins with an INT.
inline constexpr std::uint8_t resetVectorOpcode = 0x82;

// A first byte that is not an INT: no chip could start the program, and our
// bootloader refuses it. "" when it is one.
std::string resetVectorMessage(const std::string& fileName, std::uint8_t first);

// For standard error, LF-ended: the port's driver refused the modem lines.
std::string noModemLinesWarning(const std::string& portName);

// The drain's bound in the keeps-sending message.
inline constexpr int drainBoundSeconds = 2;
