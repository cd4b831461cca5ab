// The serial port on a local device: termios, ioctl and poll. Opening, line
// settings, modem lines and release are in serial_posix.cpp; the transfers
// in serial_posix_io.cpp.
#pragma once

#include <array>

#include "link/serial_port.h"

class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort() = default;
    ~PosixSerialPort() override;

    void setLinuxLock(bool on) override { linuxLock_ = on; }
    void setExclusive(bool on) override { exclusive_ = on; }
    void setLockHeldByCaller(bool on) override { lockHeldByCaller_ = on; }

    // Opens the device without waiting for a carrier and without making it
    // the controlling terminal.
    void openPort(const std::string& path) override;
    // Reads the terminal attributes, changes those of the line format and of
    // raw operation, writes them back at once and reads them again to check.
    void configureLine(int baud, int dataBits, char parity, int stopBitCode, bool softwareFlowControl,
                       bool hardwareFlowControl) override;
    bool setSpeed(int baud) override;
    LowLatency requestLowLatency() override;

    void setDtr(bool on) override;
    void setRts(bool on) override;
    bool modemLinesWork() const override { return modemLinesWork_; }

    bool sendBytes(const std::uint8_t* data, std::size_t size) override;
    // tcdrain, bounded.
    bool waitUntilSent() override;
    int bytesWaiting() override;
    std::optional<std::uint8_t> receiveByte(int timeoutMs) override;
    int discardInput() override;
    std::size_t takeWaiting(std::vector<std::uint8_t>& into) override;
    InputWait waitForInput(int timeoutMs) override;
    void release() override;

    bool isOpen() const override { return fd_ >= 0; }
    bool lineConfigured() const override { return lineConfigured_; }

private:
    bool changeModemBit(int bit, bool on);
    bool fetchFromDriver();
    bool lockDevice(int fd);

    int fd_ = -1;
    bool linuxLock_ = true;
    bool exclusive_ = false;
    bool lockHeldByCaller_ = false;
    bool lineConfigured_ = false;
    bool lowLatencySet_ = false;
    bool modemLinesWork_ = true;
    // Bytes already fetched from the driver and not yet handed out.
    std::array<std::uint8_t, 256> held_{};
    std::size_t heldStart_ = 0;
    std::size_t heldCount_ = 0;
};

// For a fatal-signal handler: discards the queues, drops RTS and DTR, gives
// back the driver's latency setting and closes the local device that is
// open, if any. Async-signal-safe.
void releasePosixPortFromSignalHandler();
