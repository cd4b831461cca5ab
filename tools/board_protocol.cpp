#include "board_protocol.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "board_v3.h"
#include "link/crc16.h"

namespace {

constexpr std::uint8_t commandByte = 0x75;
constexpr std::uint8_t identifyByte = 0x69;
constexpr std::uint8_t startByte = 0x67;
constexpr std::uint8_t acknowledgeByte = 0x06;
constexpr std::uint8_t resendByte = 0x15;
constexpr std::uint8_t statusProtected = 0x57;
constexpr unsigned maxBlocks = 121;
constexpr std::uint8_t signature[] = {0x43, 0x56, 0x58, 0x42};
constexpr std::size_t checkSize = 2;
// Version 2: a gap this long inside a block ends the attempt, and after a
// failed check the line must have been this quiet before the 0x15.
constexpr auto quietGap = std::chrono::milliseconds(100);
// Version 2: how long the board waits for the start command after its CRC.
constexpr auto startWait = std::chrono::seconds(1);
// Ours: a host silent this long in the middle of an upload has gone.
constexpr auto hostGone = std::chrono::seconds(1);
// Version 2 on a chip: a word or a block is an erase and a write of 6 ms.
// Block 1 goes word after word (15 words), so that the board's own reset
// vector in it is never erased; the others whole; the entry is a word. Each
// block is then read back for its check (64 bytes of CRC).
constexpr long flashWriteUs = 6000;
constexpr long wordsOfFirstBlock = 15;
// Version 2 erases its old entry right after the signature: whatever
// arrives meanwhile is lost (nothing reads the UART).
constexpr auto entryErase = std::chrono::microseconds(flashWriteUs);
constexpr std::uint8_t zeroWord[4] = {};

}  // namespace

// Our bootloaders keep the chip's vector at 0x8000 and the entry word; a
// bootloader the tool does not know writes the blocks where they belong.
bool BootloaderModel::oursOnChip() const {
    return !o_.unknownBootloader && !o_.garbage;
}

BootloaderModel::BootloaderModel(const BoardOptions& options) : o_(options) {
    if (oursOnChip() && o_.firmwareVersion == 3) {
        v3_ = std::make_unique<BoardV3>(o_, chip_, [this](std::uint8_t value, Clock::time_point due, long baud) {
            send(value, due, false, baud);
        });
    }
    if (!o_.storedProgram.empty()) {
        std::ifstream in(o_.storedProgram, std::ios::binary);
        storedFlash_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        storedFlash_ = o_.storedImage;
    }
    storedFlash_.resize(storedFlash_.size() / blockSize * blockSize);
    if (storedFlash_.empty()) return;
    storedHead_.assign(storedFlash_.begin(), storedFlash_.begin() + 4);
    stored_ = true;
    if (oursOnChip()) chip_.loadOurs(storedFlash_);
    else chip_.loadAsIs(storedFlash_);
}

BootloaderModel::~BootloaderModel() = default;

BootloaderModel::Event BootloaderModel::fromV3(int event) {
    switch (static_cast<BoardV3::Event>(event)) {
        case BoardV3::Event::uploadStarted: return Event::uploadStarted;
        case BoardV3::Event::flashWritten:
        case BoardV3::Event::blockTaken: return Event::blockReceived;
        case BoardV3::Event::entryStored: return Event::uploadFinished;
        case BoardV3::Event::none: break;
    }
    return Event::none;
}

const std::vector<std::uint8_t>& BootloaderModel::flash() const {
    if (!v3_) return flash_;
    v3Image_ = v3_->image();
    return v3Image_;
}

const std::vector<std::uint8_t>& BootloaderModel::head() const {
    return v3_ ? v3_->head() : head_;
}

unsigned BootloaderModel::blockCount() const {
    return v3_ ? v3_->blockCount() : blockCount_;
}

long BootloaderModel::blocksReceived() const {
    return v3_ ? v3_->blocksTaken() : static_cast<long>(flash_.size() / blockSize);
}

bool BootloaderModel::violation() const {
    return violation_ || (v3_ && v3_->violation());
}

long BootloaderModel::resends() const {
    return v3_ ? v3_->resends() : resends_;
}

std::optional<std::uint16_t> BootloaderModel::runningProgram() const {
    if (v3_) return v3_->runningProgram();
    if (phase_ != Phase::running) return std::nullopt;
    return runningAddress_;
}

long BootloaderModel::uartBaud() const {
    return v3_ ? v3_->uartBaud() : BoardV3::slowBaud;
}

bool BootloaderModel::stageRunning() const {
    return v3_ && v3_->stageRunning();
}

// The program of versions 1 and 2 starts through its entry's address.
static std::uint16_t addressOf(const std::vector<std::uint8_t>& head) {
    return static_cast<std::uint16_t>(head[2] << 8 | head[3]);
}

void BootloaderModel::flag(const char* what) {
    if (o_.reportViolations) std::fprintf(stderr, "emulator: protocol violation: %s\n", what);
    violation_ = true;
}

void BootloaderModel::send(std::uint8_t value, Clock::time_point due, bool blockAnswer, long baud) {
    due += std::chrono::microseconds(o_.answerLatencyUs);
    // In order of their moments: a later answer may be quicker to make.
    const auto at = std::upper_bound(pending_.begin(), pending_.end(), due,
                                     [](Clock::time_point t, const Answer& a) { return t < a.due; });
    pending_.insert(at, {due, value, blockAnswer, baud});
}

void BootloaderModel::answer(long count, Clock::time_point due, bool blockAnswer) {
    if (o_.garbage) count = std::uniform_int_distribution<long>(1, 4)(random_);
    for (long i = 0; i < count; ++i) {
        const auto value = o_.garbage ? static_cast<std::uint8_t>(random_() & 0xFF)
                                      : static_cast<std::uint8_t>(o_.answerValue);
        send(value, due, blockAnswer);
    }
}

void BootloaderModel::sendSignature(Clock::time_point now) {
    if (o_.unknownBootloader || o_.garbage) {
        answer(1, now, false);
        return;
    }
    for (std::uint8_t b : signature) send(b, now);
    send(static_cast<std::uint8_t>(o_.firmwareVersion), now);
    if (versionTwo()) send(o_.writeProtected ? statusProtected : acknowledgeByte, now);
}

std::uint16_t BootloaderModel::areaCrc(const std::vector<std::uint8_t>& head,
                                       const std::vector<std::uint8_t>& flash) const {
    if (flash.empty()) return crc16Start;
    const std::uint8_t entry[4] = {head[0], static_cast<std::uint8_t>(flash.size() / blockSize), head[2], head[3]};
    return crc16Update(crc16Update(crc16Start, entry, 4), flash.data() + 4, flash.size() - 4);
}

void BootloaderModel::sendIdentity(Clock::time_point now) {
    const auto ready = now + std::chrono::microseconds(o_.crcUsPerByte * static_cast<long>(storedFlash_.size()));
    for (std::uint8_t b : signature) send(b, ready);
    send(0x02, ready);
    send(o_.writeProtected ? statusProtected : acknowledgeByte, ready);
    send(static_cast<std::uint8_t>(stored_ ? storedFlash_.size() / blockSize : 0), ready);
    const std::uint16_t crc = stored_ ? areaCrc(storedHead_, storedFlash_) : crc16Start;
    send(static_cast<std::uint8_t>(crc & 0xFF), ready);
    send(static_cast<std::uint8_t>(crc >> 8), ready);
}

BootloaderModel::Event BootloaderModel::onByte(std::uint8_t b, Clock::time_point now) {
    // A board that never answers takes nothing in either.
    if (o_.noAnswer) return Event::none;
    if (v3_) return fromV3(static_cast<int>(v3_->onByte(b, now)));
    if (phase_ == Phase::head || phase_ == Phase::blocks || phase_ == Phase::quiet) giveUpAt_ = now + hostGone;
    switch (phase_) {
        case Phase::listening:
            if (b == commandByte) {
                if (!o_.noAnswer) answer(o_.answerCount, now, false);
                phase_ = Phase::head;
                head_.clear();
                if (!o_.unknownBootloader) giveUpAt_ = now + hostGone;
            } else if (versionTwo() && b == identifyByte) {
                sendIdentity(now);
                // The window starts over.
                if (o_.listenWindowMs >= 0) windowEnds_ = now + std::chrono::milliseconds(o_.listenWindowMs);
            }
            // Anything else is line noise to a bootloader.
            return Event::none;
        case Phase::head: {
            head_.push_back(b);
            if (head_.size() < 5) return Event::none;
            blockCount_ = head_[4];
            head_.resize(4);
            if (blockCount_ == 0 || blockCount_ > maxBlocks) {
                flag("block count outside 1..121");
                phase_ = Phase::listening;
                return Event::none;
            }
            if (versionTwo() && o_.writeProtected) {
                // Nothing is erased; the board listens again.
                sendSignature(now);
                phase_ = Phase::listening;
                return Event::none;
            }
            // The old program's entry is erased: it is not started again
            // until a new one is complete.
            if (!o_.unknownBootloader) stored_ = false;
            if (oursOnChip()) chip_.programWord(ChipFlash::entryAddress, zeroWord, now);
            flash_.clear();
            attempt_.clear();
            sendsOfBlock_ = 0;
            sendSignature(now);
            if (versionTwo()) erasingUntil_ = now + entryErase;
            phase_ = Phase::blocks;
            return Event::uploadStarted;
        }
        case Phase::blocks:
            return onBlockByte(b, now);
        case Phase::quiet:
            // Whatever still comes after a failed block is thrown away.
            deadline_ = now + quietGap;
            return Event::none;
        case Phase::awaitStart:
            if (b != startByte) return Event::none;
            storedHead_ = head_;
            storedFlash_ = flash_;
            stored_ = !o_.refuseStart;
            send(stored_ ? acknowledgeByte : resendByte, now + std::chrono::microseconds(o_.crcUsPerByte > 0 ? flashWriteUs : 0));
            storeEntryOnChip(now);
            phase_ = stored_ ? Phase::running : Phase::listening;
            runningAddress_ = addressOf(head_);
            deadline_ = Clock::time_point::max();
            return Event::uploadFinished;
        case Phase::running:
            // Without the modem-line log the board cannot see the tool's
            // reset; the command byte comes only after one.
            if (o_.modemLog.empty() && b == commandByte) {
                phase_ = Phase::listening;
                return onByte(b, now);
            }
            return Event::none;
    }
    return Event::none;
}

BootloaderModel::Event BootloaderModel::onBlockByte(std::uint8_t b, Clock::time_point now) {
    const bool answerOwed =
        std::any_of(pending_.begin(), pending_.end(), [](const Answer& a) { return a.blockAnswer; });
    if (attempt_.empty() && answerOwed) flag("a block began before the previous one was acknowledged");
    // The line's faults hit the chosen block's first sends, at its 11th byte.
    const long block = blocksReceived() + 1;
    if (attempt_.empty()) lostBytes_ = 0;
    const bool hit = versionTwo() && sendsOfBlock_ < o_.badBlockSends && attempt_.size() + lostBytes_ == 10;
    // Lost, in the entry's erase or on the line: the attempt stays a byte
    // short and ends in its quiet gap.
    if ((versionTwo() && now < erasingUntil_) || (hit && block == o_.dropByteBlock)) {
        lastByte_ = now;
        deadline_ = now + quietGap;
        ++lostBytes_;
        return Event::none;
    }
    if (hit && block == o_.corruptBlock) b ^= 0x04;
    if (hit && block == o_.noiseBlock) attempt_.insert(attempt_.end(), {0xFF, 0x00, 0xF0, 0x0F, 0x55});
    attempt_.push_back(b);
    lastByte_ = now;
    const std::size_t expected = versionTwo() ? blockSize + checkSize : blockSize;
    if (attempt_.size() < expected) {
        if (versionTwo()) deadline_ = now + quietGap;
        return Event::none;
    }
    deadline_ = Clock::time_point::max();
    return blockComplete(now);
}

BootloaderModel::Event BootloaderModel::blockComplete(Clock::time_point now) {
    if (versionTwo()) {
        ++sendsOfBlock_;
        // Over the block as the flash holds it: block 1's second byte is the
        // entry's, the block count.
        std::vector<std::uint8_t> held(attempt_.begin(), attempt_.begin() + blockSize);
        if (blocksReceived() == 0) held[1] = static_cast<std::uint8_t>(blockCount_);
        const std::uint16_t crc = crc16Update(crc16Start, held.data(), blockSize);
        const bool good = attempt_[blockSize] == (crc & 0xFF) && attempt_[blockSize + 1] == (crc >> 8);
        if (!good) {
            attempt_.clear();
            phase_ = Phase::quiet;
            deadline_ = now + quietGap;
            return Event::none;
        }
    }
    flash_.insert(flash_.end(), attempt_.begin(), attempt_.begin() + blockSize);
    writeBlockOnChip(blocksReceived() - 1, now);
    attempt_.clear();
    sendsOfBlock_ = 0;
    return acknowledge(now);
}

BootloaderModel::Event BootloaderModel::acknowledge(Clock::time_point now) {
    const long block = blocksReceived();
    const bool last = static_cast<unsigned>(block) == blockCount_;
    long delayUs = last && o_.lastAckDelayUs >= 0 && !versionTwo() ? o_.lastAckDelayUs : o_.ackDelayUs;
    if (versionTwo() && o_.crcUsPerByte > 0)
        delayUs = (block == 1 ? wordsOfFirstBlock : 1) * flashWriteUs + static_cast<long>(blockSize) * o_.crcUsPerByte;
    const auto answeredAt = now + std::chrono::microseconds(delayUs);
    if (versionTwo() && block == o_.ackReadAsNakBlock) {
        send(resendByte, answeredAt, true);
    } else if (o_.stopAckingAfter < 0 || block <= o_.stopAckingAfter) {
        answer(o_.ackCount, answeredAt, true);
    }
    if (!last) return Event::blockReceived;
    if (!std::equal(head_.begin(), head_.end(), flash_.begin())) flag("head bytes differ from the start of block 1");
    if (!versionTwo()) {
        // Version 1 stores the entry before it answers the last block.
        if (!o_.unknownBootloader) {
            storedHead_ = head_;
            storedFlash_ = flash_;
            stored_ = true;
            storeEntryOnChip(now);
        }
        phase_ = Phase::listening;
        return Event::uploadFinished;
    }
    // The flash read back for its CRC; the entry waits for the start command.
    const auto crcAt = answeredAt + std::chrono::microseconds(o_.crcUsPerByte * static_cast<long>(flash_.size()));
    const std::uint16_t crc = static_cast<std::uint16_t>(areaCrc(head_, flash_) ^ (o_.flashDiffers ? 0x0100u : 0u));
    send(static_cast<std::uint8_t>(crc & 0xFF), crcAt);
    send(static_cast<std::uint8_t>(crc >> 8), crcAt);
    phase_ = Phase::awaitStart;
    deadline_ = crcAt + startWait;
    return Event::blockReceived;
}

BootloaderModel::Event BootloaderModel::tick(Clock::time_point now) {
    if (v3_) return fromV3(static_cast<int>(v3_->tick(now)));
    if (now >= giveUpAt_) {
        giveUpAt_ = Clock::time_point::max();
        if (phase_ == Phase::head || phase_ == Phase::blocks || phase_ == Phase::quiet) {
            phase_ = Phase::listening;
            attempt_.clear();
            deadline_ = Clock::time_point::max();
            if (o_.listenWindowMs >= 0) windowEnds_ = now + std::chrono::milliseconds(o_.listenWindowMs);
            return Event::none;
        }
    }
    if (now >= windowEnds_) {
        windowEnds_ = Clock::time_point::max();
        if (phase_ == Phase::listening && stored_) {
            phase_ = Phase::running;
            runningAddress_ = addressOf(storedHead_);
        }
    }
    if (now < deadline_) return Event::none;
    deadline_ = Clock::time_point::max();
    switch (phase_) {
        case Phase::blocks:
            // A block that stopped short: a byte was lost, or the check bytes
            // never came.
            if (attempt_.empty()) return Event::none;
            ++sendsOfBlock_;
            attempt_.clear();
            [[fallthrough]];
        case Phase::quiet:
            ++resends_;
            send(resendByte, now, true);
            phase_ = Phase::blocks;
            return Event::none;
        case Phase::awaitStart:
            phase_ = Phase::listening;
            return Event::none;
        default:
            return Event::none;
    }
}

void BootloaderModel::restart(Clock::time_point now) {
    if (v3_) {
        v3_->restart(now);
        pending_.clear();
        return;
    }
    phase_ = Phase::listening;
    pending_.clear();
    attempt_.clear();
    deadline_ = Clock::time_point::max();
    giveUpAt_ = Clock::time_point::max();
    windowEnds_ = o_.listenWindowMs >= 0 ? now + std::chrono::milliseconds(o_.listenWindowMs) : Clock::time_point::max();
}

std::vector<std::uint8_t> BootloaderModel::takeDue(Clock::time_point now) {
    std::vector<std::uint8_t> due;
    for (const Answer& a : takeDueAnswers(now)) due.push_back(a.value);
    return due;
}

std::vector<BootloaderModel::Answer> BootloaderModel::takeDueAnswers(Clock::time_point now) {
    std::size_t taken = 0;
    while (taken < pending_.size() && pending_[taken].due <= now) ++taken;
    std::vector<Answer> due(pending_.begin(), pending_.begin() + static_cast<long>(taken));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(taken));
    return due;
}

void BootloaderModel::writeBlockOnChip(long index, Clock::time_point now) {
    const auto address = static_cast<std::uint16_t>(ChipFlash::base + blockSize * static_cast<std::size_t>(index));
    const std::uint8_t* block = flash_.data() + blockSize * static_cast<std::size_t>(index);
    if (!oursOnChip() || index != 0) {
        chip_.programBlock(address, block, now);
        return;
    }
    // Block 0 as 15 words around the chip's own vector.
    for (std::size_t at = ChipFlash::wordSize; at < blockSize; at += ChipFlash::wordSize)
        chip_.programWord(static_cast<std::uint16_t>(address + at), block + at, now);
}

void BootloaderModel::storeEntryOnChip(Clock::time_point now) {
    if (!oursOnChip()) return;
    // A store that fails leaves the word erased.
    const std::uint8_t entry[4] = {head_[0], static_cast<std::uint8_t>(blockCount_), head_[2], head_[3]};
    chip_.programWord(ChipFlash::entryAddress, versionTwo() && o_.refuseStart ? zeroWord : entry, now);
}

bool BootloaderModel::nextDue(Clock::time_point& due) const {
    due = v3_ ? v3_->nextDue() : std::min({deadline_, giveUpAt_, windowEnds_});
    if (!pending_.empty()) due = std::min(due, pending_.front().due);
    return due != Clock::time_point::max();
}
