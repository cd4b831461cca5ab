#include "board_protocol.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint8_t commandByte = 0x75;
constexpr unsigned maxBlocks = 121;
// Our firmware's answer to an accepted block count: "CVXB" and its version.
constexpr std::uint8_t signature[] = {0x43, 0x56, 0x58, 0x42, 0x01};

}  // namespace

void BootloaderModel::flag(const char* what) {
    std::fprintf(stderr, "emulator: protocol violation: %s\n", what);
    violation_ = true;
}

void BootloaderModel::answer(long count, Clock::time_point due, bool blockAnswer) {
    if (o_.garbage) count = std::uniform_int_distribution<long>(1, 4)(random_);
    due += std::chrono::microseconds(o_.answerLatencyUs);
    for (long i = 0; i < count; ++i) {
        const auto value = o_.garbage ? static_cast<std::uint8_t>(random_() & 0xFF)
                                      : static_cast<std::uint8_t>(o_.answerValue);
        pending_.push_back({due, value, blockAnswer});
    }
}

void BootloaderModel::sendSignature(Clock::time_point now) {
    if (o_.unknownBootloader || o_.garbage) {
        answer(1, now, false);
        return;
    }
    const auto due = now + std::chrono::microseconds(o_.answerLatencyUs);
    for (std::uint8_t b : signature) pending_.push_back({due, b, false});
}

BootloaderModel::Event BootloaderModel::onByte(std::uint8_t b, Clock::time_point now) {
    switch (phase_) {
        case Phase::idle:
            // Anything before the command byte is line noise to a bootloader.
            if (b != commandByte) return Event::none;
            if (!o_.noAnswer) answer(o_.answerCount, now, false);
            phase_ = Phase::head;
            head_.clear();
            return Event::none;
        case Phase::head:
            head_.push_back(b);
            if (head_.size() < 5) return Event::none;
            blockCount_ = head_[4];
            if (blockCount_ == 0 || blockCount_ > maxBlocks) flag("block count outside 1..121");
            flash_.clear();
            sendSignature(now);
            phase_ = Phase::blocks;
            return Event::uploadStarted;
        case Phase::blocks: {
            const bool answerOwed = std::any_of(pending_.begin(), pending_.end(),
                                                [](const Answer& a) { return a.blockAnswer; });
            if (flash_.size() % blockSize == 0 && answerOwed) {
                flag("a block began before the previous one was acknowledged");
            }
            flash_.push_back(b);
            if (flash_.size() % blockSize != 0) return Event::none;
            const long block = blocksReceived();
            if (o_.stopAckingAfter < 0 || block <= o_.stopAckingAfter) {
                const bool last = static_cast<unsigned>(block) == blockCount_;
                const long delayUs = last && o_.lastAckDelayUs >= 0 ? o_.lastAckDelayUs : o_.ackDelayUs;
                answer(o_.ackCount, now + std::chrono::microseconds(delayUs), true);
            }
            if (static_cast<unsigned>(block) != blockCount_) return Event::blockReceived;
            if (!std::equal(head_.begin(), head_.begin() + 4, flash_.begin())) {
                flag("head bytes differ from the start of block 1");
            }
            phase_ = Phase::idle;
            return Event::uploadFinished;
        }
    }
    return Event::none;
}

void BootloaderModel::restart() {
    phase_ = Phase::idle;
    pending_.clear();
}

std::vector<std::uint8_t> BootloaderModel::takeDue(Clock::time_point now) {
    std::vector<std::uint8_t> due;
    std::size_t taken = 0;
    while (taken < pending_.size() && pending_[taken].due <= now) due.push_back(pending_[taken++].value);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(taken));
    return due;
}

bool BootloaderModel::nextDue(Clock::time_point& due) const {
    if (pending_.empty()) return false;
    due = pending_.front().due;
    return true;
}
