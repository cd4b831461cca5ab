// The bootloader's side of the conversations (doc/conversation.md) as a
// byte-level state machine: bytes from the tool go in, answers with the
// moment they are due come out; tick() lets time-outs run.
//
//   listening:  0x75 -> answer, head;  0x69 -> identity (version 2)
//   head:       4 head bytes and the block count -> signature (v1: "CVXB" 01;
//               v2: "CVXB" 02 and a status; unknown: one byte)
//   blocks:     64 bytes (v2: and 2 check bytes) -> 06 (v2: or 15 after
//               100 ms of quiet, and the same block again)
//   v2, after the last block: the CRC-16 of the area -> 0x67 stores the
//               entry, answers 06 and starts the program
//
// It checks the tool as it goes: a block count outside 1..121, head bytes
// that differ from the start of block 1, or a byte of a block arriving before
// the previous block was answered are violations.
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

    explicit BootloaderModel(const BoardOptions& options);

    Event onByte(std::uint8_t b, Clock::time_point now);
    // Lets the time-outs that are due run: a block's quiet gap, the wait for
    // the start command. Returns an event as onByte does.
    Event tick(Clock::time_point now);

    // A reset: back to listening; answers not sent yet are lost with it.
    void restart(Clock::time_point now = Clock::now());

    // Answers due by `now`, taken out of the queue in order.
    std::vector<std::uint8_t> takeDue(Clock::time_point now);
    // When the next answer or time-out is due, if any.
    bool nextDue(Clock::time_point& due) const;

    // The blocks written in this upload, from 0x8000, as the tool sent them.
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    const std::vector<std::uint8_t>& head() const { return head_; }
    unsigned blockCount() const { return blockCount_; }
    long blocksReceived() const { return static_cast<long>(flash_.size() / blockSize); }
    bool violation() const { return violation_; }
    // A program was started (the bootloader no longer listens).
    bool programRunning() const { return phase_ == Phase::running; }
    long resends() const { return resends_; }

    static constexpr std::size_t blockSize = 64;

private:
    enum class Phase { listening, head, blocks, quiet, awaitStart, running };

    void answer(long count, Clock::time_point due, bool blockAnswer);
    void send(std::uint8_t value, Clock::time_point due, bool blockAnswer = false);
    void sendSignature(Clock::time_point now);
    void sendIdentity(Clock::time_point now);
    Event onBlockByte(std::uint8_t b, Clock::time_point now);
    Event blockComplete(Clock::time_point now);
    Event acknowledge(Clock::time_point now);
    void flag(const char* what);
    bool versionTwo() const { return !o_.unknownBootloader && !o_.garbage && o_.firmwareVersion >= 2; }
    // The CRC of the area as the board reports it: the entry (the head with
    // the block count as its second byte), then the flash from 0x8004.
    std::uint16_t areaCrc(const std::vector<std::uint8_t>& head, const std::vector<std::uint8_t>& flash) const;

    const BoardOptions& o_;
    std::mt19937 random_{12345};
    Phase phase_ = Phase::listening;
    std::vector<std::uint8_t> head_;
    unsigned blockCount_ = 0;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> attempt_;  // the bytes of the block being received
    long sendsOfBlock_ = 0;              // how often the current block arrived
    std::size_t lostBytes_ = 0;          // bytes of this attempt the line lost
    Clock::time_point lastByte_{};
    Clock::time_point deadline_ = Clock::time_point::max();  // of the current time-out
    Clock::time_point erasingUntil_{};   // version 2: the old entry's erase after the signature
    // Our bootloader gives an upload up after 1 s without a byte, and starts
    // a stored program once its listening window has passed.
    Clock::time_point giveUpAt_ = Clock::time_point::max();
    Clock::time_point windowEnds_ = Clock::time_point::max();
    std::vector<Answer> pending_;
    bool violation_ = false;
    long resends_ = 0;

    // What the chip keeps across uploads: the stored program and its entry.
    bool stored_ = false;
    std::vector<std::uint8_t> storedHead_;
    std::vector<std::uint8_t> storedFlash_;
};
