// The bootloader's side of the upload as a byte-level state machine: bytes
// from the tool go in, answers with the moment they are due come out.
//
//   tool -> 0x75                     board -> one answer byte (or --answer-count)
//   tool -> 4 head bytes, block count
//   board -> "CVXB" and version 1    (an unknown bootloader: one byte)
//   tool -> block 1 (64 bytes)       board -> one byte once the block is written
//   ...
//
// It checks the tool as it goes: a block count outside 1..121, head bytes that
// differ from the start of block 1, or a byte of a block arriving before the
// previous block was answered are violations.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "board_options.h"

class BootloaderModel {
public:
    using Clock = std::chrono::steady_clock;

    struct Answer {
        Clock::time_point due;
        std::uint8_t value;
        bool blockAnswer;
    };

    enum class Event { none, uploadStarted, blockReceived, uploadFinished };

    explicit BootloaderModel(const BoardOptions& options) : o_(options) {}

    Event onByte(std::uint8_t b, Clock::time_point now);

    // A reset: back to listening; answers not sent yet are lost with it.
    void restart();

    // Answers due by `now`, taken out of the queue in order.
    std::vector<std::uint8_t> takeDue(Clock::time_point now);
    // When the next answer is due, if any.
    bool nextDue(Clock::time_point& due) const;

    // The blocks received in this upload, from 0x8000.
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    const std::vector<std::uint8_t>& head() const { return head_; }
    unsigned blockCount() const { return blockCount_; }
    long blocksReceived() const { return static_cast<long>(flash_.size() / blockSize); }
    bool violation() const { return violation_; }

    static constexpr std::size_t blockSize = 64;

private:
    enum class Phase { idle, head, blocks };

    void answer(long count, Clock::time_point due, bool blockAnswer);
    void sendSignature(Clock::time_point now);
    void flag(const char* what);

    const BoardOptions& o_;
    std::mt19937 random_{12345};
    Phase phase_ = Phase::idle;
    std::vector<std::uint8_t> head_;
    unsigned blockCount_ = 0;
    std::vector<std::uint8_t> flash_;
    std::vector<Answer> pending_;
    bool violation_ = false;
};
