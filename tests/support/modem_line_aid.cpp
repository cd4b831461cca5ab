// LD_PRELOAD test aid: a pseudo-terminal has no DTR or RTS, so this library
// answers the modem-control requests (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC)
// on terminal descriptors itself, keeping one modem word per descriptor, and
// appends every change, queue discard, write and close on such a descriptor
// to the file named by MODEM_AID_LOG:
//
//   <CLOCK_MONOTONIC ns> <SET|FLUSH|WRITE|CLOSE|SERIAL> dtr=<0|1> rts=<0|1> [n]
//
// Only the descriptors that have seen a modem request are logged.
//
// Two more pieces of an adapter, on request:
// - MODEM_AID_SERIAL=<flags>: the driver knows TIOCGSERIAL/TIOCSSERIAL, its
//   flags start as given (decimal), and every TIOCSSERIAL is logged as SERIAL
//   with n = 1 when ASYNC_LOW_LATENCY is set, else 0. Like a driver's
//   setting, the flags belong to the device and outlive a close.
// - MODEM_AID_STUCK_DRAIN=1: a wedged adapter, whose tcdrain returns only
//   when a signal interrupts it, and whose output queue (TIOCOUTQ) never
//   empties.
// - MODEM_AID_STUCK_RELEASE=1: dropping a line (TIOCMBIC) takes 10 s, as a
//   wedged USB adapter's control transfers can.
// - MODEM_AID_ENDLESS_INPUT=1: the count of received bytes (FIONREAD) is never
//   0: a board that talks without a pause, whatever the scheduler does to
//   the process that plays it.
// And of the machine:
// - MODEM_AID_CLOCK_STEP=<seconds>: the wall clock (CLOCK_REALTIME) is set
//   by that many seconds (negative: back) after its first reading.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int maxFd = 1024;
int modemWord[maxFd];
bool watched[maxFd];

void logEvent(int fd, const char* what, long extra) {
    const char* path = std::getenv("MODEM_AID_LOG");
    if (path == nullptr) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[160];
    const int word = modemWord[fd];
    const int n = std::snprintf(line, sizeof line, "%lld %s dtr=%d rts=%d %ld\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, what,
                                (word & TIOCM_DTR) != 0 ? 1 : 0, (word & TIOCM_RTS) != 0 ? 1 : 0, extra);
    const long logFd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) return;
    ::syscall(SYS_write, logFd, line, static_cast<size_t>(n));
    ::syscall(SYS_close, logFd);
}

bool enabled(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value == '1';
}

bool isTerminal(int fd) {
    termios t{};
    return ::syscall(SYS_ioctl, fd, TCGETS, &t) == 0;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The emulated driver's serial flags; -1 until first asked.
long serialFlags = -1;

bool serialEmulated() {
    const char* flags = std::getenv("MODEM_AID_SERIAL");
    if (flags == nullptr) return false;
    if (serialFlags < 0) serialFlags = std::strtol(flags, nullptr, 10);
    return true;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    const bool modemRequest = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
    if (modemRequest && fd >= 0 && fd < maxFd && (watched[fd] || isTerminal(fd))) {
        int* bits = static_cast<int*>(argument);
        if (!watched[fd]) {
            watched[fd] = true;
            modemWord[fd] = 0;
        }
        if (request == TIOCMGET) {
            *bits = modemWord[fd];
            return 0;
        }
        if (request == TIOCMSET) modemWord[fd] = *bits;
        if (request == TIOCMBIS) modemWord[fd] |= *bits;
        if (request == TIOCMBIC) {
            if (enabled("MODEM_AID_STUCK_RELEASE")) {
                const timespec tenSeconds{10, 0};
                ::nanosleep(&tenSeconds, nullptr);
            }
            modemWord[fd] &= ~*bits;
        }
        logEvent(fd, "SET", 0);
        return 0;
    }
    const bool serialRequest = request == TIOCGSERIAL || request == TIOCSSERIAL;
    if (serialRequest && fd >= 0 && fd < maxFd && isTerminal(fd) && serialEmulated()) {
        auto* info = static_cast<serial_struct*>(argument);
        if (request == TIOCGSERIAL) {
            std::memset(info, 0, sizeof *info);
            info->flags = static_cast<int>(serialFlags);
            return 0;
        }
        serialFlags = info->flags;
        if (watched[fd]) logEvent(fd, "SERIAL", (serialFlags & ASYNC_LOW_LATENCY) != 0 ? 1 : 0);
        return 0;
    }
    if (request == TIOCOUTQ && fd >= 0 && fd < maxFd && watched[fd] && enabled("MODEM_AID_STUCK_DRAIN")) {
        *static_cast<int*>(argument) = 1;
        return 0;
    }
    static auto realIoctl = real<int (*)(int, unsigned long, void*)>("ioctl");
    if (request == FIONREAD && fd >= 0 && fd < maxFd && watched[fd] && enabled("MODEM_AID_ENDLESS_INPUT")) {
        const int result = realIoctl(fd, request, argument);
        if (result == 0 && *static_cast<int*>(argument) == 0) *static_cast<int*>(argument) = 1;
        return result;
    }
    return realIoctl(fd, request, argument);
}

int clock_gettime(clockid_t clock, timespec* now) {
    static auto realClockGettime = real<int (*)(clockid_t, timespec*)>("clock_gettime");
    const int result = realClockGettime(clock, now);
    const char* step = std::getenv("MODEM_AID_CLOCK_STEP");
    static bool firstReadingDone = false;
    if (result == 0 && clock == CLOCK_REALTIME && step != nullptr) {
        if (firstReadingDone) now->tv_sec += std::strtol(step, nullptr, 10);
        firstReadingDone = true;
    }
    return result;
}

int tcdrain(int fd) {
    if (enabled("MODEM_AID_STUCK_DRAIN") && fd >= 0 && fd < maxFd && watched[fd]) {
        ::pause();
        errno = EINTR;
        return -1;
    }
    static auto realTcdrain = real<int (*)(int)>("tcdrain");
    return realTcdrain(fd);
}

int tcflush(int fd, int queue) {
    if (fd >= 0 && fd < maxFd && watched[fd]) logEvent(fd, "FLUSH", queue);
    static auto realTcflush = real<int (*)(int, int)>("tcflush");
    return realTcflush(fd, queue);
}

ssize_t write(int fd, const void* data, size_t size) {
    if (fd >= 0 && fd < maxFd && watched[fd]) logEvent(fd, "WRITE", static_cast<long>(size));
    static auto realWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
    return realWrite(fd, data, size);
}

int close(int fd) {
    if (fd >= 0 && fd < maxFd && watched[fd]) {
        logEvent(fd, "CLOSE", 0);
        watched[fd] = false;
    }
    static auto realClose = real<int (*)(int)>("close");
    return realClose(fd);
}

}  // extern "C"
