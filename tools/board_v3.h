// Our bootloader's version 3 as the chip plays it (doc/conversation.md, "Ours,
// version 3"): the resident loader, which listens for its window, checks the
// handshake and takes the stage into RAM but never writes; and the stage,
// which takes numbered frames, writes the blocks that differ and stores the
// entry last. The stage's code itself is not run: any stage whose length and
// CRC check is taken, and the board then acts as the stage does.
//
// A discrete-event machine on the caller's clock: bytes and time-outs are
// handled each at its own moment, in order, however late the caller asks.
// The CPU works through the frames in the order they came; the flash
// programs one word or block at a time on its own timeline while the next
// frames arrive, and a reset cuts the operation it is in. Nothing here reads
// a clock, a file or the process: the same calls give the same answers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "board_options.h"
#include "chip_flash.h"

class BoardV3 {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    // Where the board's bytes go: the value, the moment it has left the
    // board's UART, and the speed it was sent at.
    using Sink = std::function<void(std::uint8_t value, Time due, long baud)>;
    // In the order of their weight, when one call sees several.
    enum class Event { none, uploadStarted, flashWritten, blockTaken, entryStored };

    static constexpr long slowBaud = 57600;
    static constexpr long fastBaud = 250000;

    BoardV3(const BoardOptions& options, ChipFlash& chip, Sink sink);

    Event onByte(std::uint8_t b, Time now);
    // Runs whatever is due by `now`.
    Event tick(Time now);
    // A reset (power-up, NRST): the flash operation under way is cut, and the
    // resident loader listens for its window.
    void restart(Time now);
    // The next moment something happens on its own (Time::max(): nothing).
    Time nextDue() const;

    long uartBaud() const { return baud_; }
    bool stageRunning() const { return phase_ == Phase::stage; }
    std::optional<std::uint16_t> runningProgram() const { return running_; }
    // The handshake of the last upload that got the status 06.
    const std::vector<std::uint8_t>& head() const { return headBytes_; }
    unsigned blockCount() const { return blockCount_; }
    // That upload's area (n blocks from 0x8000) as the chip holds it, with
    // the head bytes as sent in front (the chip keeps its own vector there).
    std::vector<std::uint8_t> image() const;
    long blocksTaken() const { return blocksTaken_; }
    long resends() const { return resends_; }  // 15 answers to stages and frames
    bool violation() const { return violation_; }

private:
    enum class Phase { listening, handshake, stageWait, stageRefused, stage, running };

    // A frame that checked, waiting for the CPU (and the flash).
    struct Work {
        std::vector<std::uint8_t> frame;
        Time ready;            // its check done
        int answers = 1;       // sends of this block that came while it waited
        bool buffered = false; // holds one of the W block buffers
        int step = 0;          // how far it got: it may wait for the flash in between
        unsigned nextWord = 1; // block 0: the next word to look at (1..15)
    };
    struct FlashJob {
        ChipFlash::Kind kind;
        std::uint16_t address;
        std::array<std::uint8_t, ChipFlash::blockSize> data;
        Time start;
        Time end;
    };

    Event advance(Time now);
    Event step(Time t);
    void flag(const char* what);

    void onHandshakeByte(std::uint8_t b, Time now, Event& event);
    void onStageByte(std::uint8_t b, Time now);
    void refuseStage(Time now);
    void startStage(Time at);
    void onFrameByte(std::uint8_t b, Time now);
    void takeFrameByte(std::uint8_t b, Time now);
    void frameComplete(Time now);
    void badFrame(std::uint8_t first, Time now);
    void restartChip(Time now);
    void handOver(std::uint16_t address);

    void schedule(Time earliest);
    Event runWork(Time t);
    Event runBlock(Work& w, Time t);
    Event runCommand(Work& w, Time t);
    void finishWork(Time cpuFree);
    void waitForFlash();
    void startFlash(ChipFlash::Kind kind, std::uint16_t address, const std::uint8_t* data, Time start);
    void finishFlash();

    Time emit(const std::vector<std::uint8_t>& bytes, Time at);
    Time shortAnswer(std::uint8_t code, std::uint8_t x, Time at);
    Time longAnswer(std::vector<std::uint8_t> payload, Time at);
    void answerBlock(unsigned k, int answers, Time at);
    std::chrono::nanoseconds crcTime(std::size_t bytes) const;
    bool timed() const { return o_.firmwareTiming || o_.lineDelayUs >= 0; }
    std::array<std::uint8_t, 4> entryToStore() const;

    const BoardOptions& o_;
    ChipFlash& chip_;
    Sink sink_;

    Phase phase_ = Phase::listening;
    long baud_ = slowBaud;
    std::optional<std::uint16_t> running_;
    bool violation_ = false;
    long resends_ = 0;

    // The resident loader.
    std::vector<std::uint8_t> handshake_;
    std::vector<std::uint8_t> stageBytes_;
    std::vector<std::uint8_t> headBytes_;
    unsigned blockCount_ = 0;

    // The stage.
    std::vector<std::uint8_t> frame_;
    std::size_t frameLength_ = 0;
    std::size_t lostInFrame_ = 0;
    bool discarding_ = false;
    std::uint8_t badFirst_ = 0;
    std::deque<Work> work_;
    std::array<bool, ChipFlash::maxBlocks> taken_{};
    std::array<long, ChipFlash::maxBlocks> framesOfBlock_{};
    long blocksTaken_ = 0;
    long nakAnswers_ = 0;
    std::optional<FlashJob> flash_;
    Time cpuFree_{};
    Time txFree_{};

    // When each of the board's own moments comes (never: not set).
    static constexpr Time never = Time::max();
    Time windowEnds_ = never;      // the resident's window: a stored program starts
    Time byteTimeout_ = never;     // 1 s after the last byte
    Time quietAt_ = never;         // a refused stage or frame is answered once the line is quiet
    Time gapAt_ = never;           // a frame cut short
    Time rateSwitchAt_ = never;    // the rate's 06 has left the line: 250,000 baud
    Time rateFallbackAt_ = never;  // no good frame for 300 ms at 250,000 baud
    Time workAt_ = never;          // the CPU goes on with the next frame
};
