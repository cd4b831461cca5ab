// LD_PRELOAD aid for the tool in front of the simulated board: the tool's
// monotonic clock becomes the simulated chip's time, which SimBoard
// publishes in a small file named by SIM_TIME_FILE (see sim_time.h).
//
// The simulator runs the chip at 16 MHz about 13 times slower than real
// time. The tool's bounds (a frame sent again after 150 ms of silence, the
// stage taken as gone after 4 s) are meant for a real chip; measured on the
// wall clock they run out where the chip's own would not. Under this aid
// every reading and every wait of the tool is in the chip's time:
//
// - clock_gettime for CLOCK_MONOTONIC, _RAW, _COARSE and CLOCK_BOOTTIME
//   (std::chrono::steady_clock::now in libstdc++ calls clock_gettime
//   through the PLT, so it lands here too; the tests check that);
// - clock_nanosleep on those clocks, absolute and relative, and nanosleep;
// - poll and ppoll (and their fortified forms) with a timeout: the real
//   wait is cut into short slices, and the call returns as soon as a
//   descriptor is ready or, with none, once the simulated time has passed
//   the timeout.
//
// Left as they are: CLOCK_REALTIME (the modem-line aid may wrap it), waits
// without a timeout or with none at all (0), and the POSIX timer that
// bounds the tool's tcdrain: it is armed relative to now and only ends a
// tcdrain that does not return; on a pseudo-terminal tcdrain returns at
// once, and a ring outside a drain interrupts a wait (EINTR), which the
// tool resumes, here for the simulated time that remains.
//
// Without SIM_TIME_FILE, or when the file cannot be mapped, every call goes
// straight to the next definition. Each wrapper chains to it with
// dlsym(RTLD_NEXT, ...), so this aid and the modem-line aid can be
// preloaded together in either order.
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "firmware/sim_time.h"

namespace {

// The longest real wait between two looks at the simulated time. At 2 MHz
// the simulator runs up to about 2.5 times faster than real time: a wait
// then ends at most about 0.5 ms of the chip's time late.
constexpr std::int64_t sliceNs = 200'000;
constexpr std::int64_t nsPerSecond = 1'000'000'000;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

const SimTimePage* mapPage() {
    const char* path = ::getenv(SIM_TIME_FILE_VARIABLE);
    if (path == nullptr || *path == '\0') return nullptr;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* at = ::mmap(nullptr, sizeof(SimTimePage), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) return nullptr;
    // The clock moves only while the test that started the tool runs the
    // board: should that test die, the tool would wait for ever. It dies
    // with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) ::_exit(125);
    return static_cast<const SimTimePage*>(at);
}

const SimTimePage* page() {
    static const SimTimePage* const mapped = mapPage();
    return mapped;
}

bool simulatedClock(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
           clock == CLOCK_BOOTTIME;
}

std::int64_t simulatedNow(const SimTimePage* p) {
    return static_cast<std::int64_t>(p->baseNs + p->simulatedNs.load(std::memory_order_acquire));
}

std::int64_t toNs(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * nsPerSecond + t.tv_nsec;
}

timespec toTimespec(std::int64_t ns) {
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / nsPerSecond), static_cast<long>(ns % nsPerSecond)};
}

// One real slice, at most what is left of the simulated wait (the chip may
// run faster than real time, never much faster).
timespec sliceFor(std::int64_t leftNs) {
    return toTimespec(leftNs < sliceNs ? leftNs : sliceNs);
}

using Nanosleep = int (*)(const timespec*, timespec*);
using Ppoll = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

Nanosleep realNanosleep() {
    static const auto real = next<Nanosleep>("nanosleep");
    return real;
}

Ppoll realPpoll() {
    static const auto real = next<Ppoll>("ppoll");
    return real;
}

// Sleeps until the simulated clock reaches `until`. 0, or EINTR when a
// signal came first (`left`: the simulated time still to go).
int sleepUntil(const SimTimePage* p, std::int64_t until, std::int64_t& left) {
    for (;;) {
        left = until - simulatedNow(p);
        if (left <= 0) {
            left = 0;
            return 0;
        }
        const timespec slice = sliceFor(left);
        if (realNanosleep()(&slice, nullptr) != 0 && errno == EINTR) {
            left = until - simulatedNow(p);
            if (left < 0) left = 0;
            return EINTR;
        }
    }
}

// poll/ppoll with a timeout of `timeoutNs` of simulated time.
int pollFor(const SimTimePage* p, pollfd* fds, nfds_t count, std::int64_t timeoutNs, const sigset_t* mask) {
    const std::int64_t until = simulatedNow(p) + timeoutNs;
    for (;;) {
        const std::int64_t left = until - simulatedNow(p);
        const timespec slice = sliceFor(left > 0 ? left : 0);
        const int r = realPpoll()(fds, count, &slice, mask);
        if (r != 0 || left <= 0) return r;
    }
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* now) {
    static const auto real = next<int (*)(clockid_t, timespec*)>("clock_gettime");
    const SimTimePage* p = page();
    if (p == nullptr || !simulatedClock(clock)) return real(clock, now);
    *now = toTimespec(simulatedNow(p));
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remaining) {
    static const auto real = next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
    const SimTimePage* p = page();
    if (p == nullptr || !simulatedClock(clock)) return real(clock, flags, request, remaining);
    if (request->tv_nsec < 0 || request->tv_nsec >= nsPerSecond) return EINVAL;
    const bool absolute = (flags & TIMER_ABSTIME) != 0;
    const std::int64_t until = absolute ? toNs(*request) : simulatedNow(p) + toNs(*request);
    std::int64_t left = 0;
    const int result = sleepUntil(p, until, left);
    // As the real call: only a relative sleep reports what remains.
    if (result == EINTR && !absolute && remaining != nullptr) *remaining = toTimespec(left);
    return result;
}

int nanosleep(const timespec* request, timespec* remaining) {
    const SimTimePage* p = page();
    if (p == nullptr) return realNanosleep()(request, remaining);
    if (request->tv_nsec < 0 || request->tv_nsec >= nsPerSecond || request->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    std::int64_t left = 0;
    if (sleepUntil(p, simulatedNow(p) + toNs(*request), left) == 0) return 0;
    if (remaining != nullptr) *remaining = toTimespec(left);
    errno = EINTR;
    return -1;
}

int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    const SimTimePage* p = page();
    if (p == nullptr || timeoutMs <= 0) {
        static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
        return real(fds, count, timeoutMs);
    }
    return pollFor(p, fds, count, std::int64_t{timeoutMs} * 1'000'000, nullptr);
}

int __poll_chk(pollfd* fds, nfds_t count, int timeoutMs, size_t) {
    return poll(fds, count, timeoutMs);
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    const SimTimePage* p = page();
    if (p == nullptr || timeout == nullptr || toNs(*timeout) <= 0) return realPpoll()(fds, count, timeout, mask);
    return pollFor(p, fds, count, toNs(*timeout), mask);
}

int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask, size_t) {
    return ppoll(fds, count, timeout, mask);
}

}  // extern "C"
