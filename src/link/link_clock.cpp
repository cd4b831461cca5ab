#include "link/link_clock.h"

#include <cerrno>
#include <ctime>

namespace {

class MonotonicClock final : public TimeSource {
public:
    LinkClock::time_point now() override { return LinkClock::now(); }
    void sleepUntil(LinkClock::time_point until) override {
        // steady_clock is CLOCK_MONOTONIC: an absolute deadline, so a sleep
        // interrupted by a signal resumes for exactly the time that remains.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
        timespec at{};
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
};

MonotonicClock monotonic;
TimeSource* source = &monotonic;

}  // namespace

LinkClock::time_point linkNow() {
    return source->now();
}

void pauseMs(int ms) {
    source->sleepUntil(source->now() + std::chrono::milliseconds(ms));
}

int msUntil(LinkClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - source->now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int msSince(LinkClock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(source->now() - since).count());
}

void useTimeSource(TimeSource* replacement) {
    source = replacement != nullptr ? replacement : &monotonic;
}
