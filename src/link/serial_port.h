// The port a conversation speaks through: a local serial device
// (serial_posix.h) or a device on another machine behind an RFC 2217 server.
// The conversations see only these operations and never learn which one
// they have.
//
// Errors never escape as return codes: each failing call records its errno
// inside the object (and throws std::system_error only while RaiseExcept is
// on). The run reads the record only where it must refuse an unusable port.
// Every wait has a bound: what a wait ended with is its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a wait for incoming bytes ended with.
enum class InputWait {
    ready,     // at least one received byte is waiting
    timedOut,  // nothing arrived in time
    lineLost,  // the device hung up or failed: nothing more will arrive
};

class SerialPort {
public:
    // How long the driver may take to accept a byte, or to send what it has,
    // before the adapter counts as stuck. A byte needs 0.2 ms on the line.
    static constexpr int sendBoundMs = 2000;

    SerialPort() = default;
    virtual ~SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Settings. RaiseExcept (default off): throw on a failing call.
    // LinuxLock (default on): hold an exclusive advisory lock on the device
    // while it is open, so a second program using the same convention is refused.
    // Exclusive (default off): the lock of LinuxLock and, besides, the
    // terminal's own exclusive mode, which refuses every later open by a
    // process without administrator rights. No lock file in either case.
    // A port on another machine has neither: its server admits one client.
    void setRaiseExcept(bool on) { raiseExcept_ = on; }
    virtual void setLinuxLock(bool) {}
    virtual void setExclusive(bool) {}
    // The advisory lock is held for us by whoever started us (a wrapper
    // such as `flock PORT stm8_corvex PORT app.ihx`): it is not taken again.
    virtual void setLockHeldByCaller(bool) {}

    // Opens the port; asserts RTS, then DTR, and discards both queues. A port
    // another process holds is not touched: the open fails with EBUSY before
    // any line changes.
    virtual void openPort(const std::string& name) = 0;

    // Sets the line format and raw operation and checks that it took.
    // stopBitCode 0 gives one stop bit, any other value two.
    virtual void configureLine(int baud, int dataBits, char parity, int stopBitCode, bool softwareFlowControl,
                               bool hardwareFlowControl) = 0;

    // Another speed, the format kept. False (and the line left as it was) when
    // the port cannot run at it.
    [[nodiscard]] virtual bool setSpeed(int baud) = 0;

    // Asks the driver to hand over received bytes at once instead of
    // collecting them (USB adapters otherwise wait up to 16 ms). Drivers that
    // cannot are left as they are. The earlier setting comes back at release.
    enum class LowLatency { switchedOn, alreadyOn, notOffered };
    virtual LowLatency requestLowLatency() { return LowLatency::notOffered; }

    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;

    // False once a modem-line request was refused: a pseudo-terminal or a
    // bridge without DTR and RTS cannot restart a board.
    virtual bool modemLinesWork() const = 0;

    // The time a byte takes to the board and its answer back beyond the
    // line's own: 0 for a local adapter, the network's round trip for a port
    // on another machine. Every short bound of a conversation grows by twice
    // it.
    virtual int roundTripMs() const { return 0; }

    // Hand bytes over for sending. False when they were not taken within
    // sendBoundMs: the adapter is stuck.
    [[nodiscard]] bool sendByte(std::uint8_t value) { return sendBytes(&value, 1); }
    [[nodiscard]] virtual bool sendBytes(const std::uint8_t* data, std::size_t size) = 0;

    // Waits until everything handed over has left the port; keeps received
    // bytes. False when that took longer than sendBoundMs.
    [[nodiscard]] virtual bool waitUntilSent() = 0;

    virtual int bytesWaiting() = 0;

    // The oldest waiting byte, waiting up to timeoutMs for one; nothing when
    // none came.
    virtual std::optional<std::uint8_t> receiveByte(int timeoutMs) = 0;

    // Throws away every received byte: those held here and the driver's
    // queue. Returns how many were waiting just before.
    virtual int discardInput() = 0;

    // Moves every byte that has arrived so far to the end of `into`, without
    // waiting. Returns how many were moved.
    virtual std::size_t takeWaiting(std::vector<std::uint8_t>& into) = 0;

    // Waits up to timeoutMs for at least one byte, which stays waiting for
    // receiveByte. Returns at once when one is already there.
    virtual InputWait waitForInput(int timeoutMs) = 0;

    // Discards both queues, drops RTS, then DTR, gives back what was changed
    // on the device and closes it.
    virtual void release() = 0;

    virtual bool isOpen() const = 0;
    virtual bool lineConfigured() const = 0;
    int lastError() const { return lastError_; }

protected:
    void recordError(int errnum);

private:
    bool raiseExcept_ = false;
    int lastError_ = 0;
};

// For a fatal-signal handler: discards the queues, drops RTS and DTR, gives
// back the driver's latency setting and closes the port that is open, if any.
// Async-signal-safe.
void releaseOpenPortFromSignalHandler();
