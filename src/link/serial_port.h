// The serial-port component: the one place that talks to the operating
// system's terminal layer. The upload protocol sees only these operations.
//
// Errors never escape as return codes: each failing call records its errno
// inside the object (and throws std::system_error only while RaiseExcept is
// on). The run reads the record only where it must refuse an unusable port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// What a wait for incoming bytes ended with.
enum class InputWait {
    ready,     // at least one received byte is waiting
    timedOut,  // nothing arrived in time
    lineLost,  // the device hung up or failed: nothing more will arrive
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Settings. RaiseExcept (default off): throw on a failing call.
    // LinuxLock (default on): hold an exclusive advisory lock on the device
    // while it is open, so a second program using the same convention is refused.
    void setRaiseExcept(bool on) { raiseExcept_ = on; }
    void setLinuxLock(bool on) { linuxLock_ = on; }

    // Opens the device without waiting for a carrier and without making it the
    // controlling terminal; asserts RTS, then DTR, and discards both queues.
    void openPort(const std::string& path);

    // Reads the terminal attributes, changes those of the line format and of
    // raw operation, writes them back at once and reads them again to check.
    // stopBitCode 0 gives one stop bit, any other value two.
    void configureLine(int baud, int dataBits, char parity, int stopBitCode,
                       bool softwareFlowControl, bool hardwareFlowControl);

    void setDtr(bool on);
    void setRts(bool on);
    void sendByte(std::uint8_t value);
    void waitUntilSent();
    int bytesWaiting();
    std::uint8_t receiveByte(int timeoutMs);

    // Waits up to timeoutMs for at least one byte, which stays waiting for
    // receiveByte. Returns at once when one is already there.
    InputWait waitForInput(int timeoutMs);

    // Discards both queues, drops RTS, then DTR, and closes the device.
    void release();

    bool isOpen() const { return fd_ >= 0; }
    bool lineConfigured() const { return lineConfigured_; }
    int lastError() const { return lastError_; }

private:
    void recordError(int errnum);
    bool changeModemBit(int bit, bool on);
    bool fetchFromDriver();

    int fd_ = -1;
    bool raiseExcept_ = false;
    bool linuxLock_ = true;
    bool lineConfigured_ = false;
    int lastError_ = 0;
    // Bytes already fetched from the driver and not yet handed out.
    std::array<std::uint8_t, 256> held_{};
    std::size_t heldStart_ = 0;
    std::size_t heldCount_ = 0;
};

// For a fatal-signal handler: discards the queues, drops RTS and DTR and
// closes the port that is open, if any. Async-signal-safe.
void releaseOpenPortFromSignalHandler();
