#include "link/line_routines.h"

#include <chrono>

#include "link/port_instance.h"

namespace {

// Each phase of the reset pulse. A line wired to NRST through a capacitor
// needs time to recharge before its next edge can pull the pin low again, and
// after the edge the chip must be out of reset and its bootloader listening
// before the next pulse or byte comes; 150 ms covers both with a wide margin
// and keeps the whole pulse near 600 ms.
constexpr int resetPhaseMs = 150;

// Each round throws away all that is waiting; the pause lets a burst that is
// still on its way arrive, so the drain ends only on a quiet line.
constexpr int drainRoundMs = 10;

using Clock = LinkClock;

}  // namespace

int grownForThePort(int boundMs) {
    return boundMs + 2 * serialPort->roundTripMs();
}

bool drainInput(int boundMs) {
    const Clock::time_point deadline = linkNow() + std::chrono::milliseconds(boundMs);
    while (serialPort->bytesWaiting() > 0) {
        if (linkNow() >= deadline) return false;
        serialPort->discardInput();
        pauseMs(grownForThePort(drainRoundMs));
    }
    return true;
}

InputWait awaitReply(int boundMs) {
    if (serialPort->bytesWaiting() != 0) return InputWait::ready;
    // poll() in the component returns the moment a byte arrives and costs no
    // processor time while the target is busy writing its flash.
    return serialPort->waitForInput(boundMs);
}

namespace {

// One line pulsed: asserted first, so the pulse starts from a known level
// even if something else touched the line, and a line wired through a
// capacitor has a phase to recharge; then off for a phase and on again.
// Nothing is queued, so each wait until sent returns at once on a working
// adapter; on a stuck one the pulse ends at the first wait that runs out.
bool pulseLine(void (SerialPort::*set)(bool)) {
    SerialPort& port = *serialPort;
    (port.*set)(true);
    if (!port.waitUntilSent()) return false;
    pauseMs(resetPhaseMs);
    (port.*set)(false);
    if (!port.waitUntilSent()) return false;
    pauseMs(resetPhaseMs);
    (port.*set)(true);
    return port.waitUntilSent();
}

}  // namespace

bool pulseReset(ResetMode mode) {
    if (mode == ResetMode::button) return true;
    if (mode != ResetMode::rtsOnly && !pulseLine(&SerialPort::setDtr)) return false;
    return mode == ResetMode::dtrOnly || pulseLine(&SerialPort::setRts);
}

Restart restartIntoBootloader(ResetMode mode) {
    if (!pulseReset(mode)) return Restart::adapterStuck;
    // Sent sooner, a byte could reach a chip still held in reset by the
    // capacitor's slow recharge.
    pauseMs(chipStartupMs);
    return drainInput(restartDrainBoundMs) ? Restart::done : Restart::keepsSending;
}
