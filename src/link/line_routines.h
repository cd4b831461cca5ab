// The tool's own line routines on serialPort: pauses, emptying the input,
// waiting for the target's answer and the reset pulse.
#pragma once

#include <string>

#include "link/serial_port.h"

// Sleeps for at least ms milliseconds; a signal does not shorten it.
void pauseMs(int ms);

// Takes and throws away every waiting byte, one per 10 ms, until a query finds
// nothing waiting. Returns false when the target was still sending after
// boundMs: it keeps talking and will not be drained.
[[nodiscard]] bool drainInput(int boundMs);

// Waits, without taking it, until at least one byte has arrived; gives up
// after boundMs or when the device goes away.
[[nodiscard]] InputWait awaitReply(int boundMs);

// Restarts the target: DTR, then RTS, pulsed off for 150 ms each.
void pulseReset();

// The message for a target that could not be drained within boundMs.
std::string targetKeepsSendingMessage(const std::string& portName, int boundMs);
