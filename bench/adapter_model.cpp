// LD_PRELOAD benchmark aid: makes the pseudo-terminal the tool writes to cost
// what a USB-serial adapter or a native UART costs, as far as the tool can
// see it: how long tcdrain takes after a write. The wire itself (57600 baud,
// 8 data bits, 2 stop bits: 11 bits, 190.97 us per character) is modelled
// here and, for the board's side, by the emulator's --line-delay-us.
//
//   ADAPTER_MODEL=cdc|ftdi|cp210x|uart   (unset: no model, the bare pty)
//
// Where each cost comes from, in the Linux drivers (figures are typical, not
// measured on a particular machine):
// - Every USB adapter: a write becomes a bulk OUT transfer that the host
//   controller schedules in a 1 ms full-speed frame; tcdrain first waits in
//   tty_wait_until_sent until the driver holds no data (chars_in_buffer), i.e.
//   until that transfer has completed: on average half a frame plus the
//   transfer, taken here as 0.6 ms.
// - cdc (cdc-acm, and ch341, pl2303 and the like, which have no tx_empty):
//   that is all; the adapter's own FIFO still sends the bytes afterwards.
// - ftdi and cp210x: usb_serial_generic_wait_until_sent (drivers/usb/serial/
//   generic.c) then asks the driver's tx_empty until the UART has sent
//   everything, sleeping a poll period of max(10 * HZ / baud, 1) jiffies
//   between the asks: one jiffy, 4 ms at HZ=250 (Debian's default). Each ask
//   is a control transfer: ftdi_tx_empty reads the line status (TEMT),
//   cp210x_tx_empty the GET_COMM_STATUS queue count; about 1 ms each at full
//   speed (setup, data and status stages across frames).
// - uart (8250 on an older kernel): uart_wait_until_sent sleeps in steps of
//   at least one jiffy until the transmitter is empty: the character time
//   plus one 4 ms tick.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr long long characterNs = 190972;  // 11 bits at 57600 baud
constexpr long long usbTransferNs = 600000;
constexpr long long controlTransferNs = 1000000;
constexpr long long jiffyNs = 4000000;      // HZ=250

enum class Model { none, cdc, ftdi, cp210x, uart };

Model model() {
    static const Model chosen = [] {
        const char* name = std::getenv("ADAPTER_MODEL");
        if (name == nullptr) return Model::none;
        if (std::strcmp(name, "cdc") == 0) return Model::cdc;
        if (std::strcmp(name, "ftdi") == 0) return Model::ftdi;
        if (std::strcmp(name, "cp210x") == 0) return Model::cp210x;
        if (std::strcmp(name, "uart") == 0) return Model::uart;
        return Model::none;
    }();
    return chosen;
}

constexpr int maxFd = 1024;
bool port[maxFd];            // descriptors the tool drives modem lines on: the port
long long lastWriteNs = 0;   // when the last write to the port was handed over
long long lineFreeNs = 0;    // when the adapter's UART will have sent everything

long long nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Sleeps until the given moment; a signal ends the wait as it ends the
// kernel's (the tool's bound on tcdrain relies on that).
bool sleepUntil(long long ns) {
    timespec until{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == 0;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// When tcdrain returns after the writes so far, by the model.
long long drainEndNs(long long start) {
    const long long transferDone = lastWriteNs + usbTransferNs;
    switch (model()) {
        case Model::none:
            return start;
        case Model::cdc:
            return transferDone > start ? transferDone : start;
        case Model::ftdi:
        case Model::cp210x: {
            long long t = transferDone > start ? transferDone : start;
            for (;;) {
                t += controlTransferNs;  // ask whether the transmitter is empty
                if (t >= lineFreeNs) return t;
                t += jiffyNs;            // not yet: sleep one poll period
            }
        }
        case Model::uart:
            return (lineFreeNs > start ? lineFreeNs : start) + jiffyNs;
    }
    return start;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if ((request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) && fd >= 0 && fd < maxFd) port[fd] = true;
    static auto realIoctl = real<int (*)(int, unsigned long, void*)>("ioctl");
    return realIoctl(fd, request, argument);
}

ssize_t write(int fd, const void* data, size_t size) {
    static auto realWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t n = realWrite(fd, data, size);
    if (n > 0 && fd >= 0 && fd < maxFd && port[fd] && model() != Model::none) {
        lastWriteNs = nowNs();
        // The bytes start on the line once they reached the adapter and the
        // bytes before them are out.
        const long long uartStart = model() == Model::uart ? lastWriteNs : lastWriteNs + usbTransferNs;
        lineFreeNs = (uartStart > lineFreeNs ? uartStart : lineFreeNs) + n * characterNs;
    }
    return n;
}

int tcdrain(int fd) {
    static auto realTcdrain = real<int (*)(int)>("tcdrain");
    const int r = realTcdrain(fd);
    if (r != 0 || fd < 0 || fd >= maxFd || !port[fd] || model() == Model::none) return r;
    if (!sleepUntil(drainEndNs(nowNs()))) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

int close(int fd) {
    if (fd >= 0 && fd < maxFd) port[fd] = false;
    static auto realClose = real<int (*)(int)>("close");
    return realClose(fd);
}

}  // extern "C"
