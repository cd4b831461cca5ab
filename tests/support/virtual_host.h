// A host in front of the emulated board's model, in-process, on a virtual
// clock: bytes go out one character time apart at the host's speed, through
// the line (its speeds and chosen faults), and the board's answers come back
// with the moment they arrived. Nothing waits for real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "board_line.h"
#include "board_protocol.h"
#include "chip_timing.h"
#include "support/stage_frames.h"

class VirtualHost {
public:
    using Clock = BootloaderModel::Clock;
    using Time = Clock::time_point;
    struct Arrival {
        Time at;
        std::uint8_t value;
    };

    // The board is powered up at `start` (its window begins).
    explicit VirtualHost(const BoardOptions& options, Time start = Time{} + std::chrono::hours(1))
        : board_(options), line_(options.lineFaults), now_(start), start_(start) {
        board_.restart(now_);
    }

    BootloaderModel& board() { return board_; }
    Time now() const { return now_; }
    Time start() const { return start_; }
    // Time since power-up.
    std::chrono::microseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_);
    }

    long hostBaud = 57600;

    // Each byte arrives a character time after the one before.
    void send(const Bytes& bytes) {
        for (std::uint8_t b : bytes) {
            now_ += chip_timing::characterTime(hostBaud);
            runUntil(now_);
            for (std::uint8_t arrived : line_.pass(LineDirection::toBoard, b, hostBaud, board_.uartBaud())) {
                board_.onByte(arrived, now_);
                collect(now_);
            }
        }
    }

    template <typename Duration>
    void wait(Duration d) {
        runUntil(now_ + std::chrono::duration_cast<Clock::duration>(d));
    }

    // A reset on NRST now.
    void reset() {
        runUntil(now_);
        board_.restart(now_);
        start_ = now_;
    }

    // What arrived since the last look.
    Bytes received() {
        Bytes bytes;
        for (const Arrival& a : arrivals_) bytes.push_back(a.value);
        arrivals_.clear();
        return bytes;
    }
    std::vector<Arrival> arrivals() {
        std::vector<Arrival> a;
        a.swap(arrivals_);
        return a;
    }

    // Waits until `count` bytes arrived (and no longer), at most `limit`;
    // the bytes that came.
    template <typename Duration>
    Bytes receive(std::size_t count, Duration limit) {
        const Time end = now_ + std::chrono::duration_cast<Clock::duration>(limit);
        for (int guard = 0; guard < 10000000 && arrivals_.size() < count; ++guard) {
            Time due{};
            if (!board_.nextDue(due) || due > end) {
                runUntil(end);
                break;
            }
            runUntil(std::max(due, now_));
        }
        return received();
    }

    void runUntil(Time end) {
        for (int guard = 0; guard < 10000000; ++guard) {
            Time due{};
            if (!board_.nextDue(due) || due > end) break;
            now_ = std::max(now_, due);
            board_.tick(due);
            collect(due);
        }
        now_ = std::max(now_, end);
        board_.tick(now_);
        collect(now_);
    }

private:
    void collect(Time t) {
        for (const BootloaderModel::Answer& a : board_.takeDueAnswers(t)) {
            for (std::uint8_t arrived : line_.pass(LineDirection::toTool, a.value, a.baud, hostBaud))
                arrivals_.push_back({a.due, arrived});
        }
    }

    BootloaderModel board_;
    BoardLine line_;
    Time now_;
    Time start_;
    std::vector<Arrival> arrivals_;
};
