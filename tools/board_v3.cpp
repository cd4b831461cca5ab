#include "board_v3.h"

#include <algorithm>
#include <cstdio>

#include "chip_timing.h"
#include "link/crc16.h"

namespace {

using std::chrono::milliseconds;

constexpr std::uint8_t commandByte = 0x75;
constexpr std::uint8_t identifyByte = 0x69;
constexpr std::uint8_t intOpcode = 0x82;
constexpr std::uint8_t done = 0x06;
constexpr std::uint8_t again = 0x15;
constexpr std::uint8_t statusProtected = 0x57;
constexpr std::uint8_t version = 0x03;
constexpr std::uint8_t signature[] = {0x43, 0x56, 0x58, 0x42};

// The stage's frames: a first byte, its arguments, two check bytes.
constexpr std::uint8_t ping = 0x70;
constexpr std::uint8_t rate = 0x72;
constexpr std::uint8_t blockCrcs = 0x68;
constexpr std::uint8_t eraseEntry = 0x65;
constexpr std::uint8_t areaCrc = 0x63;
constexpr std::uint8_t storeEntry = 0x67;
constexpr std::uint8_t start = 0x73;
constexpr std::uint8_t firstBlock = 0x80;
constexpr std::uint8_t rateFast = 0x01;
constexpr std::uint8_t stageVersion = 0x01;

constexpr std::size_t maxStage = 752;
constexpr std::size_t checkSize = 2;

constexpr auto hostGone = milliseconds(1000);       // the resident's and the stage's silence
constexpr auto stageQuiet = milliseconds(100);      // before the resident's 15
constexpr auto frameQuiet = milliseconds(20);       // before the stage's 15
constexpr auto frameGap = milliseconds(100);        // inside a frame
constexpr auto fastRateHold = milliseconds(300);    // 250,000 baud without a good frame

std::uint16_t crcOf(const std::uint8_t* data, std::size_t size, std::uint16_t crc = crc16Start) {
    return crc16Update(crc, data, size);
}

}  // namespace

BoardV3::BoardV3(const BoardOptions& options, ChipFlash& chip, Sink sink)
    : o_(options), chip_(chip), sink_(std::move(sink)) {}

void BoardV3::flag(const char* what) {
    if (o_.reportViolations) std::fprintf(stderr, "emulator: protocol violation: %s\n", what);
    violation_ = true;
}

// ---- time ------------------------------------------------------------------

BoardV3::Time BoardV3::nextDue() const {
    Time due = std::min({windowEnds_, byteTimeout_, quietAt_, gapAt_, rateSwitchAt_, rateFallbackAt_, workAt_});
    if (flash_) due = std::min(due, flash_->end);
    return due;
}

BoardV3::Event BoardV3::advance(Time now) {
    Event event = Event::none;
    for (Time t = nextDue(); t <= now && t != never; t = nextDue()) event = std::max(event, step(t));
    return event;
}

BoardV3::Event BoardV3::tick(Time now) {
    return advance(now);
}

// One thing that is due at t, in the order the chip would see them: the
// flash's end first (the CPU was waiting for it), the line's speed, the CPU's
// next frame, then the time-outs.
BoardV3::Event BoardV3::step(Time t) {
    if (flash_ && flash_->end == t) {
        finishFlash();
        return Event::flashWritten;
    }
    if (rateSwitchAt_ == t) {
        rateSwitchAt_ = never;
        baud_ = fastBaud;
        rateFallbackAt_ = t + fastRateHold;
        return Event::none;
    }
    if (workAt_ == t) return runWork(t);
    if (gapAt_ == t) {
        // A frame cut short: the line has been quiet for 100 ms already.
        gapAt_ = never;
        const std::uint8_t first = frame_.front();
        frame_.clear();
        ++resends_;
        shortAnswer(again, first, t);
        return Event::none;
    }
    if (quietAt_ == t) {
        quietAt_ = never;
        ++resends_;
        if (phase_ == Phase::stageRefused) {
            emit({again}, t);
            phase_ = Phase::stageWait;
        } else if (phase_ == Phase::stage && discarding_) {
            discarding_ = false;
            shortAnswer(again, badFirst_, t);
        }
        return Event::none;
    }
    if (rateFallbackAt_ == t) {
        rateFallbackAt_ = never;
        baud_ = slowBaud;
        return Event::none;
    }
    if (byteTimeout_ == t) {
        byteTimeout_ = never;
        switch (phase_) {
            case Phase::handshake:
                // The handshake was given up; the window goes on.
                phase_ = Phase::listening;
                break;
            case Phase::stageWait:
            case Phase::stageRefused:
                // Back to listening, with a new window.
                phase_ = Phase::listening;
                quietAt_ = never;
                windowEnds_ = o_.listenWindowMs >= 0 ? t + milliseconds(o_.listenWindowMs) : never;
                break;
            case Phase::stage:
                // The stage's watchdog restarts the chip.
                restartChip(t);
                break;
            default: break;
        }
        return Event::none;
    }
    if (windowEnds_ == t) {
        windowEnds_ = never;
        const auto entry = chip_.saneEntry();
        if (entry && (phase_ == Phase::listening || phase_ == Phase::handshake)) handOver(*entry);
        return Event::none;
    }
    return Event::none;
}

void BoardV3::restart(Time now) {
    advance(now);
    restartChip(now);
}

void BoardV3::restartChip(Time now) {
    // An operation under way when the chip stops leaves its bytes erased;
    // one not begun yet never happens.
    if (flash_ && flash_->start <= now) chip_.interrupt(flash_->kind, flash_->address, now);
    flash_.reset();
    phase_ = Phase::listening;
    baud_ = slowBaud;
    running_.reset();
    handshake_.clear();
    stageBytes_.clear();
    frame_.clear();
    discarding_ = false;
    work_.clear();
    cpuFree_ = now;
    txFree_ = now;
    byteTimeout_ = quietAt_ = gapAt_ = rateSwitchAt_ = rateFallbackAt_ = workAt_ = never;
    windowEnds_ = o_.listenWindowMs >= 0 ? now + milliseconds(o_.listenWindowMs) : never;
}

void BoardV3::handOver(std::uint16_t address) {
    // UART1 back to its reset state, the program memory locked: the board
    // hears nothing more until a reset.
    phase_ = Phase::running;
    running_ = address;
    baud_ = slowBaud;
    work_.clear();
    frame_.clear();
    discarding_ = false;
    byteTimeout_ = quietAt_ = gapAt_ = rateSwitchAt_ = rateFallbackAt_ = workAt_ = windowEnds_ = never;
}

// ---- the line out --------------------------------------------------------------

BoardV3::Time BoardV3::emit(const std::vector<std::uint8_t>& bytes, Time at) {
    Time due = at;
    for (std::uint8_t b : bytes) {
        // On the chip each byte has left the UART a character time after
        // the one before it.
        if (timed()) {
            due = std::max(due, txFree_) + chip_timing::characterTime(baud_);
            txFree_ = due;
        }
        sink_(b, due, baud_);
    }
    return due;
}

BoardV3::Time BoardV3::shortAnswer(std::uint8_t code, std::uint8_t x, Time at) {
    return emit({code, x, static_cast<std::uint8_t>(~x)}, at);
}

BoardV3::Time BoardV3::longAnswer(std::vector<std::uint8_t> payload, Time at) {
    const std::uint16_t crc = crcOf(payload.data(), payload.size());
    payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(crc >> 8));
    return emit(payload, at);
}

std::chrono::nanoseconds BoardV3::crcTime(std::size_t bytes) const {
    return o_.firmwareTiming ? chip_timing::stageCrcPerByte * static_cast<long>(bytes) : std::chrono::nanoseconds(0);
}

// ---- the line in ------------------------------------------------------------

BoardV3::Event BoardV3::onByte(std::uint8_t b, Time now) {
    Event event = advance(now);
    switch (phase_) {
        case Phase::listening:
            // Everything but the command byte and identify is ignored, and
            // nothing holds the window open.
            if (b == identifyByte) {
                std::vector<std::uint8_t> answer(std::begin(signature), std::end(signature));
                answer.push_back(version);
                answer.push_back(o_.writeProtected ? statusProtected : done);
                emit(answer, now);
            } else if (b == commandByte) {
                emit(std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(0L, o_.answerCount)),
                                               static_cast<std::uint8_t>(o_.answerValue)),
                     now);
                phase_ = Phase::handshake;
                handshake_.clear();
                byteTimeout_ = now + hostGone;
            }
            break;
        case Phase::handshake: onHandshakeByte(b, now, event); break;
        case Phase::stageWait: onStageByte(b, now); break;
        case Phase::stageRefused:
            quietAt_ = now + stageQuiet;
            byteTimeout_ = now + hostGone;
            break;
        case Phase::stage: onFrameByte(b, now); break;
        case Phase::running: break;
    }
    return std::max(event, advance(now));
}

void BoardV3::onHandshakeByte(std::uint8_t b, Time now, Event& event) {
    handshake_.push_back(b);
    byteTimeout_ = now + hostGone;
    // Not an INT: not a program of ours; the handshake ends at once and its
    // other bytes fall on the listening loader.
    if (handshake_.size() == 1 && b != intOpcode) {
        phase_ = Phase::listening;
        byteTimeout_ = never;
        return;
    }
    if (handshake_.size() < 5) return;
    phase_ = Phase::listening;
    byteTimeout_ = never;
    const unsigned n = handshake_[4];
    if (n == 0 || n > ChipFlash::maxBlocks) {
        flag("block count outside 1..121");
        return;
    }
    std::vector<std::uint8_t> answer(std::begin(signature), std::end(signature));
    answer.push_back(version);
    answer.push_back(o_.writeProtected ? statusProtected : done);
    emit(answer, now);
    // Protected: nothing touched, listening on in the same window.
    if (o_.writeProtected) return;
    headBytes_.assign(handshake_.begin(), handshake_.begin() + 4);
    blockCount_ = n;
    phase_ = Phase::stageWait;
    stageBytes_.clear();
    // From the status on the window no longer counts; the bytes must keep coming.
    windowEnds_ = never;
    byteTimeout_ = now + hostGone;
    event = std::max(event, Event::uploadStarted);
}

void BoardV3::onStageByte(std::uint8_t b, Time now) {
    stageBytes_.push_back(b);
    byteTimeout_ = now + hostGone;
    if (stageBytes_.size() < 2) return;
    const std::size_t length = stageBytes_[0] | static_cast<std::size_t>(stageBytes_[1]) << 8;
    if (length < 1 || length > maxStage) {
        refuseStage(now);
        return;
    }
    if (stageBytes_.size() < length + 2 + checkSize) return;
    const std::uint16_t crc = crcOf(stageBytes_.data() + 2, length);
    const bool good = stageBytes_[length + 2] == (crc & 0xFF) && stageBytes_[length + 3] == (crc >> 8);
    if (!good) {
        refuseStage(now);
        return;
    }
    const Time answered = emit({done}, now + (o_.firmwareTiming ? chip_timing::residentStageCheck
                                                                : std::chrono::microseconds(0)));
    startStage(answered);
}

void BoardV3::refuseStage(Time now) {
    // Whatever still comes is thrown away; 15 once the line is quiet.
    phase_ = Phase::stageRefused;
    stageBytes_.clear();
    quietAt_ = now + stageQuiet;
}

void BoardV3::startStage(Time at) {
    // The stage runs: 16 MHz, still 57,600 baud, a new upload's blocks.
    phase_ = Phase::stage;
    baud_ = slowBaud;
    frame_.clear();
    discarding_ = false;
    work_.clear();
    taken_.fill(false);
    framesOfBlock_.fill(0);
    blocksTaken_ = 0;
    nakAnswers_ = 0;
    cpuFree_ = at;
}

// The frame's length from its first byte; 0 for a byte that begins no frame.
static std::size_t frameLengthOf(std::uint8_t first, unsigned blocks) {
    if (first >= firstBlock) return first - firstBlock < static_cast<int>(blocks) ? 1 + ChipFlash::blockSize + checkSize : 0;
    switch (first) {
        case ping:
        case eraseEntry:
        case areaCrc:
        case storeEntry:
        case start: return 1 + checkSize;
        case rate: return 2 + checkSize;
        case blockCrcs: return 3 + checkSize;
        default: return 0;
    }
}

void BoardV3::onFrameByte(std::uint8_t b, Time now) {
    byteTimeout_ = now + hostGone;
    if (discarding_) {
        quietAt_ = now + frameQuiet;
        return;
    }
    if (frame_.empty()) lostInFrame_ = 0;
    // The chosen faults hit block K's first sends at the frame's 11th byte.
    if (!frame_.empty() && frame_.front() >= firstBlock && frame_.size() + lostInFrame_ == 10) {
        const long block = frame_.front() - firstBlock + 1;
        if (framesOfBlock_[static_cast<std::size_t>(block - 1)] <= o_.badBlockSends) {
            if (block == o_.dropByteBlock) {
                ++lostInFrame_;
                gapAt_ = now + frameGap;
                return;
            }
            if (block == o_.corruptBlock) b ^= 0x04;
            if (block == o_.noiseBlock) {
                for (const int noise : {0xFF, 0x00, 0xF0, 0x0F, 0x55}) takeFrameByte(static_cast<std::uint8_t>(noise), now);
            }
        }
    }
    takeFrameByte(b, now);
}

void BoardV3::takeFrameByte(std::uint8_t b, Time now) {
    if (discarding_) {
        quietAt_ = now + frameQuiet;
        return;
    }
    if (frame_.empty()) {
        frameLength_ = frameLengthOf(b, blockCount_);
        if (frameLength_ == 0) {
            badFrame(b, now);
            return;
        }
        if (b >= firstBlock) ++framesOfBlock_[b - firstBlock];
    }
    frame_.push_back(b);
    gapAt_ = now + frameGap;
    if (frame_.size() == frameLength_) frameComplete(now);
}

void BoardV3::badFrame(std::uint8_t first, Time now) {
    // Thrown away until the line has been quiet for 20 ms, then 15.
    discarding_ = true;
    badFirst_ = first;
    frame_.clear();
    gapAt_ = never;
    quietAt_ = now + frameQuiet;
}

void BoardV3::frameComplete(Time now) {
    gapAt_ = never;
    const std::size_t body = frame_.size() - checkSize;
    const std::uint16_t crc = crcOf(frame_.data(), body);
    if (frame_[body] != (crc & 0xFF) || frame_[body + 1] != (crc >> 8)) {
        badFrame(frame_.front(), now);
        return;
    }
    if (baud_ == fastBaud) rateFallbackAt_ = now + fastRateHold;
    Work w;
    w.frame.assign(frame_.begin(), frame_.begin() + static_cast<long>(body));
    w.ready = now + crcTime(body);
    frame_.clear();
    if (w.frame.front() >= firstBlock) {
        const unsigned k = w.frame.front() - firstBlock;
        // Sent again while the first copy still waits: answered with it.
        for (Work& waiting : work_) {
            if (waiting.buffered && waiting.frame.front() == w.frame.front()) {
                ++waiting.answers;
                return;
            }
        }
        if (!taken_[k]) {
            const auto held = std::count_if(work_.begin(), work_.end(), [](const Work& x) { return x.buffered; });
            if (held >= o_.stageWindow) {
                flag("more blocks sent than the stage's window without their 06");
                badFrame(w.frame.front(), now);
                return;
            }
            w.buffered = true;
        }
    }
    work_.push_back(std::move(w));
    schedule(now);
}

// ---- the CPU and the flash ----------------------------------------------------

void BoardV3::schedule(Time earliest) {
    if (work_.empty()) {
        workAt_ = never;
        return;
    }
    workAt_ = std::max({earliest, work_.front().ready, cpuFree_});
}

void BoardV3::finishWork(Time cpuFree) {
    work_.pop_front();
    cpuFree_ = cpuFree;
    schedule(cpuFree);
}

void BoardV3::waitForFlash() {
    workAt_ = flash_ ? flash_->end : cpuFree_;
}

void BoardV3::startFlash(ChipFlash::Kind kind, std::uint16_t address, const std::uint8_t* data, Time begin) {
    FlashJob job{kind, address, {}, begin, begin + (o_.firmwareTiming ? chip_timing::flashProgram
                                                                      : std::chrono::microseconds(0))};
    std::copy_n(data, kind == ChipFlash::Kind::word ? ChipFlash::wordSize : ChipFlash::blockSize, job.data.begin());
    flash_ = job;
}

void BoardV3::finishFlash() {
    FlashJob job = *flash_;
    flash_.reset();
    // A worn flash: the application's bytes do not come out as written.
    if (o_.flashDiffers && job.address < ChipFlash::entryAddress) {
        const std::size_t last = (job.kind == ChipFlash::Kind::word ? ChipFlash::wordSize : ChipFlash::blockSize) - 1;
        job.data[last] ^= 0x01;
    }
    if (job.kind == ChipFlash::Kind::word) chip_.programWord(job.address, job.data.data(), job.end);
    else chip_.programBlock(job.address, job.data.data(), job.end);
}

BoardV3::Event BoardV3::runWork(Time t) {
    workAt_ = never;
    Work& w = work_.front();
    // Everything but the rate reads or writes the flash, which cannot be
    // read while it programs.
    if (w.frame.front() != rate && flash_) {
        waitForFlash();
        return Event::none;
    }
    return w.frame.front() >= firstBlock ? runBlock(w, t) : runCommand(w, t);
}

std::array<std::uint8_t, 4> BoardV3::entryToStore() const {
    return {headBytes_[0], static_cast<std::uint8_t>(blockCount_), headBytes_[2], headBytes_[3]};
}

void BoardV3::answerBlock(unsigned k, int answers, Time at) {
    for (int i = 0; i < answers; ++i) {
        const long block = static_cast<long>(k) + 1;
        if (o_.stopAckingAfter >= 0 && block > o_.stopAckingAfter) return;
        std::uint8_t code = done;
        // The line turns the chosen block's 06 into 15.
        if (block == o_.ackReadAsNakBlock && nakAnswers_ < o_.badBlockSends) {
            ++nakAnswers_;
            code = again;
        }
        // Named by the frame byte, 0x80 + k, which no command letter is.
        at = shortAnswer(code, static_cast<std::uint8_t>(firstBlock + k), at);
    }
}

BoardV3::Event BoardV3::runBlock(Work& w, Time t) {
    const unsigned k = w.frame.front() - firstBlock;
    const std::uint8_t* data = w.frame.data() + 1;
    const std::uint16_t address = static_cast<std::uint16_t>(ChipFlash::base + ChipFlash::blockSize * k);
    // Block 0's first word is the chip's reset vector: never compared, never written.
    const std::size_t from = k == 0 ? ChipFlash::wordSize : 0;
    if (taken_[k]) {
        // Its 06 was lost: answered again, not written twice.
        answerBlock(k, w.answers, t);
        finishWork(t);
        return Event::none;
    }
    Time at = t;
    if (w.step == 0) {
        at += o_.firmwareTiming ? chip_timing::blockCompare : std::chrono::microseconds(0);
        if (std::equal(data + from, data + ChipFlash::blockSize, chip_.data(address) + from)) {
            taken_[k] = true;
            ++blocksTaken_;
            answerBlock(k, w.answers, at);
            finishWork(at);
            return Event::blockTaken;
        }
        w.step = 1;
    }
    if (w.step == 1) {
        w.step = 2;
        // The old entry goes before anything is written, whether the host
        // asked for it or not.
        if (!chip_.entryErased()) {
            const std::uint8_t zeros[ChipFlash::wordSize] = {};
            startFlash(ChipFlash::Kind::word, ChipFlash::entryAddress, zeros, at);
            cpuFree_ = at;
            waitForFlash();
            return Event::none;
        }
    }
    if (k != 0) {
        at += o_.firmwareTiming ? chip_timing::blockHandOver : std::chrono::microseconds(0);
        startFlash(ChipFlash::Kind::block, address, data, at);
    } else {
        // Block 0 goes as the words that differ, one after the other.
        auto differs = [&](unsigned word) {
            const std::size_t o = word * ChipFlash::wordSize;
            return !std::equal(data + o, data + o + ChipFlash::wordSize, chip_.data(address) + o);
        };
        unsigned word = w.nextWord;
        while (word < ChipFlash::blockSize / ChipFlash::wordSize && !differs(word)) ++word;
        if (word < ChipFlash::blockSize / ChipFlash::wordSize) {
            at += o_.firmwareTiming ? chip_timing::wordHandOver : std::chrono::microseconds(0);
            startFlash(ChipFlash::Kind::word, static_cast<std::uint16_t>(address + word * ChipFlash::wordSize),
                       data + word * ChipFlash::wordSize, at);
            w.nextWord = word + 1;
            unsigned rest = w.nextWord;
            while (rest < ChipFlash::blockSize / ChipFlash::wordSize && !differs(rest)) ++rest;
            if (rest < ChipFlash::blockSize / ChipFlash::wordSize) {
                cpuFree_ = at;
                waitForFlash();
                return Event::none;
            }
        }
    }
    // Handed to the flash: taken.
    taken_[k] = true;
    ++blocksTaken_;
    answerBlock(k, w.answers, at);
    finishWork(at);
    return Event::blockTaken;
}

BoardV3::Event BoardV3::runCommand(Work& w, Time t) {
    const std::uint8_t command = w.frame.front();
    switch (command) {
        case ping: {
            const auto e = chip_.entry();
            const Time at = t + crcTime(7);
            longAnswer({ping, stageVersion, static_cast<std::uint8_t>(o_.stageWindow), e[0], e[1], e[2], e[3]}, at);
            finishWork(at);
            return Event::none;
        }
        case rate: {
            if (w.frame[1] != rateFast) {
                shortAnswer(again, rate, t);
                finishWork(t);
                return Event::none;
            }
            // The answer goes at the old speed; the new one from the moment
            // it has left the line.
            rateSwitchAt_ = shortAnswer(done, rate, t);
            finishWork(t);
            return Event::none;
        }
        case blockCrcs: {
            const unsigned first = w.frame[1];
            const unsigned count = w.frame[2];
            if (first + count > ChipFlash::maxBlocks) {
                shortAnswer(again, blockCrcs, t);
                finishWork(t);
                return Event::none;
            }
            std::vector<std::uint8_t> payload = {blockCrcs};
            std::size_t bytes = 0;
            for (unsigned k = first; k < first + count; ++k) {
                const std::size_t from = k == 0 ? ChipFlash::wordSize : 0;
                const std::uint8_t* block = chip_.data(static_cast<std::uint16_t>(ChipFlash::base + ChipFlash::blockSize * k));
                const std::uint16_t crc = crcOf(block + from, ChipFlash::blockSize - from);
                payload.push_back(static_cast<std::uint8_t>(crc & 0xFF));
                payload.push_back(static_cast<std::uint8_t>(crc >> 8));
                bytes += ChipFlash::blockSize - from;
            }
            const Time at = t + crcTime(bytes + payload.size());
            longAnswer(payload, at);
            finishWork(at);
            return Event::none;
        }
        case eraseEntry: {
            if (w.step == 0 && !chip_.entryErased()) {
                w.step = 1;
                const std::uint8_t zeros[ChipFlash::wordSize] = {};
                startFlash(ChipFlash::Kind::word, ChipFlash::entryAddress, zeros, t);
                cpuFree_ = t;
                waitForFlash();
                return Event::none;
            }
            shortAnswer(done, eraseEntry, t);
            finishWork(t);
            return Event::none;
        }
        case areaCrc: {
            const auto entry = entryToStore();
            const std::size_t area = ChipFlash::blockSize * blockCount_;
            std::uint16_t crc = crcOf(entry.data(), entry.size());
            crc = crcOf(chip_.data(ChipFlash::base + ChipFlash::wordSize), area - ChipFlash::wordSize, crc);
            const Time at = t + crcTime(area + 3);
            longAnswer({areaCrc, static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)}, at);
            finishWork(at);
            return Event::none;
        }
        case storeEntry: {
            const auto entry = entryToStore();
            if (w.step == 0 && chip_.entry() != entry) {
                w.step = 1;
                // A flash that refuses the entry: the word stays erased.
                const std::uint8_t zeros[ChipFlash::wordSize] = {};
                startFlash(ChipFlash::Kind::word, ChipFlash::entryAddress, o_.refuseStart ? zeros : entry.data(), t);
                cpuFree_ = t;
                waitForFlash();
                return Event::none;
            }
            const bool stored = chip_.entry() == entry;
            shortAnswer(stored ? done : again, storeEntry, t);
            finishWork(t);
            return stored ? Event::entryStored : Event::none;
        }
        case start: {
            const auto entry = chip_.saneEntry();
            if (!entry) {
                shortAnswer(again, start, t);
                finishWork(t);
                return Event::none;
            }
            shortAnswer(done, start, t);
            handOver(*entry);
            return Event::none;
        }
        default: break;
    }
    finishWork(t);
    return Event::none;
}

std::vector<std::uint8_t> BoardV3::image() const {
    if (blockCount_ == 0) return {};
    const std::uint8_t* area = chip_.data(ChipFlash::base);
    std::vector<std::uint8_t> bytes(area, area + ChipFlash::blockSize * blockCount_);
    std::copy(headBytes_.begin(), headBytes_.end(), bytes.begin());
    return bytes;
}
