#include "virtual_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "board_line.h"

namespace {

// 8N2: eleven bits a character.
std::chrono::nanoseconds characterTime(long baud) {
    return std::chrono::nanoseconds(11'000'000'000LL / baud);
}

}  // namespace

VirtualLine::VirtualLine(BootloaderModel& board, std::vector<VirtualFault> faults)
    : board_(board), faults_(std::move(faults)) {
    // Any moment will do, as long as it is far from the clock's ends.
    start_ = LinkClock::time_point{} + std::chrono::hours(1);
    now_ = start_;
    free_[0] = free_[1] = start_;
}

double VirtualLine::seconds() const {
    return std::chrono::duration<double>(now_ - start_).count();
}

void VirtualLine::configureLine(int baud, int, char, int, bool, bool) {
    baud_ = baud;
    configured_ = true;
}

bool VirtualLine::setSpeed(int baud) {
    baud_ = baud;
    return true;
}

void VirtualLine::lineChange(bool& line, bool on) {
    // The reset circuit restarts the chip on the line's falling edge.
    if (line && !on) board_.restart(now_);
    line = on;
}

void VirtualLine::transmit(bool toBoard, std::uint8_t value, long baud, LinkClock::time_point from) {
    const int way = toBoard ? 0 : 1;
    const std::size_t index = counts_[way]++;
    std::vector<std::uint8_t> arriving = {value};
    for (const VirtualFault& f : faults_) {
        if (f.toBoard != toBoard || f.index != index) continue;
        switch (f.kind) {
            case VirtualFault::Kind::lose: arriving.clear(); break;
            case VirtualFault::Kind::flip:
                for (std::uint8_t& b : arriving) b ^= f.value;
                break;
            case VirtualFault::Kind::duplicate:
                if (!arriving.empty()) arriving.push_back(arriving.back());
                break;
            case VirtualFault::Kind::insert: arriving.insert(arriving.begin(), f.value); break;
            case VirtualFault::Kind::replace:
                for (std::uint8_t& b : arriving) b = f.value;
                break;
            case VirtualFault::Kind::delay:
                free_[way] = std::max(free_[way], from + std::chrono::microseconds(f.delayUs));
                break;
        }
        if (toBoard && f.kind != VirtualFault::Kind::delay && f.kind != VirtualFault::Kind::lose) damagedThere_ = true;
    }
    if (std::getenv("VIRTUAL_LINE_TRACE") != nullptr) {
        std::fprintf(stderr, "%9.3f %s #%zu %02X ->", seconds(), toBoard ? "to board" : "to tool ", index, value);
        for (std::uint8_t b : arriving) std::fprintf(stderr, " %02X", b);
        std::fprintf(stderr, "\n");
    }
    for (std::uint8_t b : arriving) {
        const LinkClock::time_point at = std::max(from, free_[way]) + characterTime(baud);
        free_[way] = at;
        (toBoard ? toBoard_ : toHost_).push_back({at, b, baud});
    }
}

LinkClock::time_point VirtualLine::nextEvent() const {
    LinkClock::time_point next = LinkClock::time_point::max();
    if (!toBoard_.empty()) next = std::min(next, toBoard_.front().at);
    if (!toHost_.empty()) next = std::min(next, toHost_.front().at);
    LinkClock::time_point due{};
    if (board_.nextDue(due)) next = std::min(next, std::max(due, now_));
    return next;
}

void VirtualLine::advanceTo(LinkClock::time_point until) {
    // A board that keeps asking for the same moment without moving on would
    // hold virtual time still: that is a fault of the model, said loudly.
    int sameMoment = 0;
    for (;;) {
        const LinkClock::time_point at = nextEvent();
        if (at > until) break;
        sameMoment = at == now_ ? sameMoment + 1 : 0;
        if (sameMoment > 100000) throw std::logic_error("the board model does not let time pass");
        now_ = at;
        while (!toBoard_.empty() && toBoard_.front().at <= now_) {
            const InFlight b = toBoard_.front();
            toBoard_.pop_front();
            const long boardBaud = board_.uartBaud();
            board_.onByte(sameSpeed(b.baud, boardBaud) ? b.value : garbled(b.value), b.at);
        }
        board_.tick(now_);
        for (const BootloaderModel::Answer& a : board_.takeDueAnswers(now_)) transmit(false, a.value, a.baud, a.due);
        while (!toHost_.empty() && toHost_.front().at <= now_) {
            const InFlight b = toHost_.front();
            toHost_.pop_front();
            received_.push_back(sameSpeed(b.baud, baud_) ? b.value : garbled(b.value));
        }
    }
    now_ = std::max(now_, until);
}

bool VirtualLine::sendBytes(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) transmit(true, data[i], baud_, now_);
    return true;
}

bool VirtualLine::waitUntilSent() {
    advanceTo(std::max(now_, free_[0]));
    return true;
}

int VirtualLine::bytesWaiting() {
    advanceTo(now_);
    return static_cast<int>(received_.size());
}

InputWait VirtualLine::waitForInput(int timeoutMs) {
    const LinkClock::time_point deadline = now_ + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        advanceTo(now_);
        if (!received_.empty()) return InputWait::ready;
        const LinkClock::time_point next = nextEvent();
        if (next > deadline) {
            advanceTo(deadline);
            return received_.empty() ? InputWait::timedOut : InputWait::ready;
        }
        advanceTo(next);
    }
}

std::optional<std::uint8_t> VirtualLine::receiveByte(int timeoutMs) {
    if (waitForInput(timeoutMs) != InputWait::ready) return std::nullopt;
    const std::uint8_t b = received_.front();
    received_.pop_front();
    return b;
}

int VirtualLine::discardInput() {
    advanceTo(now_);
    const int waiting = static_cast<int>(received_.size());
    received_.clear();
    return waiting;
}

std::size_t VirtualLine::takeWaiting(std::vector<std::uint8_t>& into) {
    advanceTo(now_);
    const std::size_t moved = received_.size();
    into.insert(into.end(), received_.begin(), received_.end());
    received_.clear();
    return moved;
}
