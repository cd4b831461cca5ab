// The clock of the conversations: every deadline and pause in src/link is
// taken from here. The real one is the monotonic clock; the conversation
// fuzzer puts a virtual one in its place, whose pauses cost no time and
// whose port answers at virtual moments.
#pragma once

#include <chrono>

using LinkClock = std::chrono::steady_clock;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual LinkClock::time_point now() = 0;
    // Returns at `until` or later; a signal does not shorten it.
    virtual void sleepUntil(LinkClock::time_point until) = 0;
};

LinkClock::time_point linkNow();

// Sleeps for at least ms milliseconds; a signal does not shorten it.
void pauseMs(int ms);

// Whole milliseconds from now to `deadline`, rounded up; 0 once it passed.
int msUntil(LinkClock::time_point deadline);

// Milliseconds from `since` to now.
int msSince(LinkClock::time_point since);

// Puts `source` in place of the monotonic clock; nullptr brings it back.
void useTimeSource(TimeSource* source);
