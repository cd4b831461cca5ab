// The emulated board behind a port of the tool's own kind, on a clock of its
// own: the tool's conversation code runs unchanged in the same process,
// every pause and every wait costing no time at all, and every byte on the
// line can be lost, flipped, doubled, joined by another or held back on its
// way. For the conversation fuzzer and the fault matrix.
//
// The line carries each byte one character time (8N2 at its speed) after
// the one before; a byte sent at another speed than the receiver's arrives
// garbled. A falling DTR or RTS restarts the board, as the reset circuit
// does.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "board_protocol.h"
#include "link/link_clock.h"
#include "link/serial_port.h"

// What becomes of one byte on its way.
struct VirtualFault {
    enum class Kind { lose, flip, duplicate, insert, delay, replace };
    Kind kind = Kind::lose;
    bool toBoard = true;
    std::size_t index = 0;  // the byte's number in its direction, from 0
    std::uint8_t value = 0;  // flip: the bits flipped; insert: the byte put before it; replace: what it becomes
    long delayUs = 0;        // delay: how much later it (and everything after it) arrives
};

class VirtualLine final : public SerialPort, public TimeSource {
public:
    VirtualLine(BootloaderModel& board, std::vector<VirtualFault> faults);

    void openPort(const std::string&) override { open_ = true; }
    void configureLine(int baud, int, char, int, bool, bool) override;
    bool setSpeed(int baud) override;
    void setDtr(bool on) override { lineChange(dtr_, on); }
    void setRts(bool on) override { lineChange(rts_, on); }
    bool modemLinesWork() const override { return true; }
    bool sendBytes(const std::uint8_t* data, std::size_t size) override;
    bool waitUntilSent() override;
    int bytesWaiting() override;
    std::optional<std::uint8_t> receiveByte(int timeoutMs) override;
    int discardInput() override;
    std::size_t takeWaiting(std::vector<std::uint8_t>& into) override;
    InputWait waitForInput(int timeoutMs) override;
    void release() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool lineConfigured() const override { return configured_; }

    LinkClock::time_point now() override { return now_; }
    void sleepUntil(LinkClock::time_point until) override { advanceTo(until); }

    // Virtual time since the line was made.
    double seconds() const;
    // A host→board fault hit a byte that no check of a conversation sees
    // (lost and doubled bytes are seen by every count).
    bool damagedOnTheWayThere() const { return damagedThere_; }
    // How many bytes went each way.
    std::size_t sentToBoard() const { return counts_[0]; }
    std::size_t sentToHost() const { return counts_[1]; }

private:
    struct InFlight {
        LinkClock::time_point at;
        std::uint8_t value;
        long baud;
    };

    void lineChange(bool& line, bool on);
    // Puts `value` on the line in one direction, through the faults.
    void transmit(bool toBoard, std::uint8_t value, long baud, LinkClock::time_point from);
    void advanceTo(LinkClock::time_point until);
    LinkClock::time_point nextEvent() const;

    BootloaderModel& board_;
    std::vector<VirtualFault> faults_;
    LinkClock::time_point start_;
    LinkClock::time_point now_;
    bool open_ = false;
    bool configured_ = false;
    bool dtr_ = false;
    bool rts_ = false;
    long baud_ = 57600;
    bool damagedThere_ = false;
    std::size_t counts_[2] = {0, 0};
    // When each direction's line is free again, and extra delay from faults.
    LinkClock::time_point free_[2];
    std::deque<InFlight> toBoard_;
    std::deque<InFlight> toHost_;
    std::deque<std::uint8_t> received_;
};
