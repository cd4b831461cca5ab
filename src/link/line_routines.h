// The tool's own line routines on serialPort: pauses, emptying the input,
// waiting for the target's answer and the reset pulse.
#pragma once

#include "link/link_clock.h"
#include "link/serial_port.h"

// A bound of the conversation kept at 50 ms or less on a local adapter, grown
// by twice the port's round trip: on a port on another machine every answer
// comes that much later.
int grownForThePort(int boundMs);

// Throws away everything waiting, again every 10 ms, until a query finds
// nothing waiting. A finished burst of any length is thrown away; false only
// when bytes were still arriving after boundMs: the target keeps talking.
[[nodiscard]] bool drainInput(int boundMs);

// Waits, without taking it, until at least one byte has arrived; gives up
// after boundMs or when the device goes away.
[[nodiscard]] InputWait awaitReply(int boundMs);

// How the target is restarted: a pulse on both modem lines (DTR, then RTS),
// on one of them for a board whose other line is wired to something else,
// or by the user's reset button for an adapter without DTR and RTS.
enum class ResetMode { bothLines, dtrOnly, rtsOnly, button };

// Restarts the target: the mode's lines pulsed off for 150 ms each (nothing
// for the button). False when the adapter would not finish sending: it is
// stuck.
[[nodiscard]] bool pulseReset(ResetMode mode = ResetMode::bothLines);

// What a restart into the bootloader came to.
enum class Restart { done, adapterStuck, keepsSending };

// The pulse, the pause until the chip is out of reset, and the input thrown
// away: the bootloader listens now. Not for the button.
[[nodiscard]] Restart restartIntoBootloader(ResetMode mode);

// How long after the pulse's last edge the chip is surely out of reset and
// its bootloader listening, with the reset circuit of the README: NRST rises
// past 0.7 VDD within 39 ms at worst (a 5 V adapter on a 3.3 V board), the
// chip leaves reset a few ms later; 100 ms leaves more than twice that.
inline constexpr int chipStartupMs = 100;

// Bytes still arriving after this long of throwing away: the target keeps
// talking.
inline constexpr int restartDrainBoundMs = 2000;
