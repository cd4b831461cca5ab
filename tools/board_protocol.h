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
// Version 3 (the resident loader and the stage) is its own machine,
// board_v3.h, behind the same calls.
//
// It checks the tool as it goes: a block count outside 1..121, head bytes
// that differ from the start of block 1, or a byte of a block arriving before
// the previous block was answered are violations.
//
// In-process use (a fuzzer, a fault matrix): build BoardOptions in code, give
// every call its moment on a clock of your own (Clock::time_point{} plus
// whatever has passed), feed the tool's bytes to onByte, call tick whenever
// time moves on and take the answers with takeDue. Nothing reads the real
// clock, a file (unless options.storedProgram names one) or the process, so
// the same calls give the same bytes. What the chip keeps is in chip().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "board_options.h"
#include "chip_flash.h"

class BoardV3;

class BootloaderModel {
public:
    using Clock = std::chrono::steady_clock;

    struct Answer {
        Clock::time_point due;
        std::uint8_t value;
        bool blockAnswer;
        long baud;  // the speed the board's UART sent it at
    };

    enum class Event { none, uploadStarted, blockReceived, uploadFinished };

    // The options are copied: the model keeps its own.
    explicit BootloaderModel(const BoardOptions& options);
    ~BootloaderModel();
    BootloaderModel(const BootloaderModel&) = delete;
    BootloaderModel& operator=(const BootloaderModel&) = delete;

    Event onByte(std::uint8_t b, Clock::time_point now);
    // Lets the time-outs that are due run: a block's quiet gap, the wait for
    // the start command. Returns an event as onByte does.
    Event tick(Clock::time_point now);

    // A reset: back to listening; answers not sent yet are lost with it.
    void restart(Clock::time_point now = Clock::now());

    // Answers due by `now`, taken out of the queue in order.
    std::vector<std::uint8_t> takeDue(Clock::time_point now);
    // The same with the moment and the speed of each.
    std::vector<Answer> takeDueAnswers(Clock::time_point now);
    // When the next answer or time-out is due, if any.
    bool nextDue(Clock::time_point& due) const;

    // The blocks written in this upload, from 0x8000, as the tool sent them
    // (version 3: the upload's n blocks as the chip holds them, the head
    // bytes as sent in front).
    const std::vector<std::uint8_t>& flash() const;
    const std::vector<std::uint8_t>& head() const;
    unsigned blockCount() const;
    // Version 3: the blocks the stage took (written or found equal).
    long blocksReceived() const;
    bool violation() const;
    // A program was started (the bootloader no longer listens).
    bool programRunning() const { return runningProgram().has_value(); }
    // Which: the address it was started at.
    std::optional<std::uint16_t> runningProgram() const;
    long resends() const;

    // What the chip keeps, whatever the version: the whole flash
    // 0x8000..0x9FFF, across uploads and resets, from --stored at power-up.
    const ChipFlash& chip() const { return chip_; }
    std::array<std::uint8_t, 4> storedEntry() const { return chip_.entry(); }
    // Anything erased or written since the model was made, and how much.
    bool flashTouched() const { return chip_.touched(); }
    long wordsProgrammed() const { return chip_.wordsProgrammed(); }
    long blocksProgrammed() const { return chip_.blocksProgrammed(); }
    // The speed the board's UART runs at now.
    long uartBaud() const;
    bool speaksVersion3() const { return v3_ != nullptr; }
    // Version 3: the stage runs (between its 06 and the start or a restart).
    bool stageRunning() const;

    static constexpr std::size_t blockSize = 64;

private:
    enum class Phase { listening, head, blocks, quiet, awaitStart, running };

    void answer(long count, Clock::time_point due, bool blockAnswer);
    void send(std::uint8_t value, Clock::time_point due, bool blockAnswer = false, long baud = 57600);
    void sendSignature(Clock::time_point now);
    void sendIdentity(Clock::time_point now);
    Event onBlockByte(std::uint8_t b, Clock::time_point now);
    Event blockComplete(Clock::time_point now);
    Event acknowledge(Clock::time_point now);
    void flag(const char* what);
    bool oursOnChip() const;
    static Event fromV3(int event);
    void writeBlockOnChip(long index, Clock::time_point now);
    void storeEntryOnChip(Clock::time_point now);
    bool versionTwo() const { return !o_.unknownBootloader && !o_.garbage && o_.firmwareVersion >= 2; }
    // The CRC of the area as the board reports it: the entry (the head with
    // the block count as its second byte), then the flash from 0x8004.
    std::uint16_t areaCrc(const std::vector<std::uint8_t>& head, const std::vector<std::uint8_t>& flash) const;

    const BoardOptions o_;
    ChipFlash chip_;
    std::unique_ptr<BoardV3> v3_;
    mutable std::vector<std::uint8_t> v3Image_;
    std::optional<std::uint16_t> runningAddress_;  // versions 1, 2 and unknown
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

    // What the chip keeps across uploads as the conversations of versions 1
    // and 2 see it: the stored program and its entry.
    bool stored_ = false;
    std::vector<std::uint8_t> storedHead_;
    std::vector<std::uint8_t> storedFlash_;
};
