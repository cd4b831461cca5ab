// SerialPort on termios, ioctl and poll: sending, waiting until sent and
// receiving. The descriptor stays non-blocking, so no call here can wait
// longer than its bound, whoever else takes a byte or stalls the driver.
#include "link/serial_posix.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// tcdrain has no time-out of its own, and a wedged adapter can keep it from
// returning. A timer whose signal interrupts it bounds the wait: without
// SA_RESTART the kernel ends the wait with EINTR. The timer is set only when
// it would not ring before the current wait's deadline anyway, so the
// thousands of waits of an upload cost no system call for it.
//
// After its first ring it rings again every few milliseconds: a ring that
// lands between the deadline check and the start of tcdrain is followed by
// another that ends the wait. Outside a wait the handler stops it, so the
// rest of the run is not woken for nothing.
constexpr long drainRingAgainNs = 20'000'000;

timer_t drainTimerId{};
volatile sig_atomic_t drainRunning = 0;
volatile sig_atomic_t drainTimerArmed = 0;

void stopTimerNow() {
    itimerspec off{};
    ::timer_settime(drainTimerId, 0, &off, nullptr);
    drainTimerArmed = 0;
}

void onDrainTimer(int) {
    const int saved = errno;
    if (drainRunning == 0) stopTimerNow();
    errno = saved;
}

class DrainTimer {
public:
    static DrainTimer& instance() {
        static DrainTimer timer;
        return timer;
    }
    bool usable() const { return usable_; }
    // Makes sure the timer rings by `deadline`.
    void ringBy(Clock::time_point deadline) {
        const Clock::time_point now = Clock::now();
        if (drainTimerArmed != 0 && setFor_ > now && setFor_ <= deadline) return;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        itimerspec when{};
        // A zero value would disarm it: a deadline already reached rings at once.
        const long long first = ns > 0 ? ns : 1;
        when.it_value.tv_sec = static_cast<time_t>(first / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(first % 1000000000);
        when.it_interval.tv_nsec = drainRingAgainNs;
        drainTimerArmed = 1;
        ::timer_settime(drainTimerId, 0, &when, nullptr);
        setFor_ = deadline;
    }
    void stop() {
        if (usable_ && drainTimerArmed != 0) stopTimerNow();
    }

private:
    DrainTimer() {
        const int signalNumber = SIGRTMIN;
        struct sigaction action{};
        action.sa_handler = onDrainTimer;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        if (::sigaction(signalNumber, &action, nullptr) != 0) return;
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = signalNumber;
        // Fails where no signal may be queued (RLIMIT_SIGPENDING of 0): the
        // wait then watches the output queue instead.
        usable_ = ::timer_create(CLOCK_MONOTONIC, &event, &drainTimerId) == 0;
    }

    bool usable_ = false;
    Clock::time_point setFor_{};
};

// Without a timer: the driver's output queue is watched until it is empty.
// The adapter may still hold a few bytes in its own buffer then, which only
// tcdrain would wait for; the bound matters more than those.
bool drainByQueue(int fd, Clock::time_point deadline) {
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) return true;
        if (Clock::now() >= deadline) return false;
        const timespec step{0, 500000};
        ::nanosleep(&step, nullptr);
    }
}

}  // namespace

bool PosixSerialPort::sendBytes(const std::uint8_t* data, std::size_t size) {
    if (fd_ < 0) return true;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(sendBoundMs);
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        const int err = n < 0 ? errno : EIO;
        if (err == EINTR) continue;
        if (err != EAGAIN) {
            // A failed send passes unnoticed here; the wait for the answer
            // that cannot come reports the lost line.
            recordError(err);
            return true;
        }
        // The driver's queue is full: wait for room, within the bound.
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, msUntil(deadline));
        if (r < 0 && errno != EINTR) {
            recordError(errno);
            return true;
        }
        if (r == 0 && msUntil(deadline) == 0) {
            recordError(ETIMEDOUT);
            return false;
        }
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            recordError(EIO);
            return true;
        }
    }
    return true;
}

bool PosixSerialPort::waitUntilSent() {
    if (fd_ < 0) return true;
    DrainTimer& timer = DrainTimer::instance();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(sendBoundMs);
    if (!timer.usable()) {
        if (drainByQueue(fd_, deadline)) return true;
        recordError(ETIMEDOUT);
        return false;
    }
    drainRunning = 1;
    bool sent = true;
    for (;;) {
        if (Clock::now() >= deadline) {
            recordError(ETIMEDOUT);
            sent = false;
            break;
        }
        timer.ringBy(deadline);
        if (::tcdrain(fd_) == 0) break;
        if (errno != EINTR) {
            recordError(errno);
            break;
        }
        // Interrupted: by our timer (the loop ends at the deadline) or by
        // another signal (the wait goes on for the time that remains).
    }
    drainRunning = 0;
    return sent;
}

void stopDrainTimer() {
    DrainTimer::instance().stop();
}

int PosixSerialPort::bytesWaiting() {
    if (fd_ < 0) return 0;
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) {
        recordError(errno);
        queued = 0;
    }
    return static_cast<int>(heldCount_) + queued;
}

int PosixSerialPort::discardInput() {
    const int waiting = bytesWaiting();
    heldStart_ = heldCount_ = 0;
    if (fd_ >= 0 && ::tcflush(fd_, TCIFLUSH) != 0) recordError(errno);
    return waiting;
}

std::size_t PosixSerialPort::takeWaiting(std::vector<std::uint8_t>& into) {
    if (fd_ < 0) return 0;
    std::size_t moved = 0;
    for (;;) {
        into.insert(into.end(), held_.begin() + static_cast<long>(heldStart_),
                    held_.begin() + static_cast<long>(heldStart_ + heldCount_));
        moved += heldCount_;
        heldStart_ = heldCount_ = 0;
        if (!fetchFromDriver() || heldCount_ == 0) return moved;
    }
}

// Moves what the driver has into held_. False when the device reports an end
// of file or an error: it has hung up. Nothing there (another reader took it
// between poll and read) is no error.
bool PosixSerialPort::fetchFromDriver() {
    if (heldStart_ > 0) {
        std::memmove(held_.data(), held_.data() + heldStart_, heldCount_);
        heldStart_ = 0;
    }
    const std::size_t room = held_.size() - heldCount_;
    if (room == 0) return true;
    for (;;) {
        const ssize_t n = ::read(fd_, held_.data() + heldCount_, room);
        if (n > 0) {
            heldCount_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        recordError(n < 0 ? errno : EIO);
        return false;
    }
}

InputWait PosixSerialPort::waitForInput(int timeoutMs) {
    if (heldCount_ > 0) return InputWait::ready;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int leftMs = msUntil(deadline);
        // A closed port has no descriptor to watch: poll then only sleeps.
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, fd_ >= 0 ? 1 : 0, leftMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            recordError(errno);
            return InputWait::lineLost;
        }
        if (r == 0) {
            if (leftMs == 0) return InputWait::timedOut;
            continue;
        }
        if ((p.revents & POLLIN) != 0) {
            if (!fetchFromDriver()) return InputWait::lineLost;
            if (heldCount_ > 0) return InputWait::ready;
            // Someone else took the byte: wait on for the time that remains.
            if (leftMs == 0) return InputWait::timedOut;
            continue;
        }
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return InputWait::lineLost;
    }
}

std::optional<std::uint8_t> PosixSerialPort::receiveByte(int timeoutMs) {
    if (fd_ < 0) return std::nullopt;
    if (heldCount_ == 0 && waitForInput(timeoutMs) != InputWait::ready) return std::nullopt;
    const std::uint8_t value = held_[heldStart_];
    ++heldStart_;
    --heldCount_;
    if (heldCount_ == 0) heldStart_ = 0;
    return value;
}
