// SerialPort on termios, ioctl and poll.
#include "link/serial_port.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace {

// The descriptor of the open port, for a signal handler that must drop the
// lines before the process dies.
std::atomic<int> openPortFd{-1};

bool speedFor(int baud, speed_t& speed) {
    switch (baud) {
        case 9600: speed = B9600; return true;
        case 19200: speed = B19200; return true;
        case 38400: speed = B38400; return true;
        case 57600: speed = B57600; return true;
        case 115200: speed = B115200; return true;
        case 230400: speed = B230400; return true;
        default: return false;
    }
}

bool sizeFor(int dataBits, tcflag_t& size) {
    switch (dataBits) {
        case 5: size = CS5; return true;
        case 6: size = CS6; return true;
        case 7: size = CS7; return true;
        case 8: size = CS8; return true;
        default: return false;
    }
}

void dropLinesAndClose(int fd) {
    ::tcflush(fd, TCIOFLUSH);
    int bit = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &bit);
    bit = TIOCM_DTR;
    ::ioctl(fd, TIOCMBIC, &bit);
    // Not repeated on EINTR: Linux frees the descriptor even then.
    ::close(fd);
}

// The attributes this component sets, compared after writing them back: a
// driver that silently refuses one (an unsupported speed, say) is caught.
bool sameLineSettings(const termios& wanted, const termios& got) {
    const tcflag_t cflagMask = CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | CREAD | CLOCAL | HUPCL;
    const tcflag_t iflagMask = IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL;
    const tcflag_t lflagMask = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    return (wanted.c_cflag & cflagMask) == (got.c_cflag & cflagMask) &&
           (wanted.c_iflag & iflagMask) == (got.c_iflag & iflagMask) &&
           (wanted.c_oflag & OPOST) == (got.c_oflag & OPOST) &&
           (wanted.c_lflag & lflagMask) == (got.c_lflag & lflagMask) &&
           cfgetispeed(&wanted) == cfgetispeed(&got) && cfgetospeed(&wanted) == cfgetospeed(&got) &&
           wanted.c_cc[VMIN] == got.c_cc[VMIN] && wanted.c_cc[VTIME] == got.c_cc[VTIME];
}

}  // namespace

SerialPort::~SerialPort() {
    release();
}

void SerialPort::recordError(int errnum) {
    lastError_ = errnum;
    if (raiseExcept_) throw std::system_error(errnum, std::generic_category(), "serial port");
}

void SerialPort::openPort(const std::string& path) {
    if (fd_ >= 0) release();
    lineConfigured_ = false;
    // O_NONBLOCK: do not wait for a carrier the adapter may never report;
    // cleared again once CLOCAL is set. O_NOCTTY: a serial device is never
    // to become this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_DSYNC | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        recordError(errno);
        return;
    }
    if (linuxLock_ && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        recordError(err);
        return;
    }
    fd_ = fd;
    openPortFd.store(fd);
    setRts(true);
    setDtr(true);
    if (::tcflush(fd_, TCIOFLUSH) != 0) recordError(errno);
    heldStart_ = heldCount_ = 0;
}

void SerialPort::configureLine(int baud, int dataBits, char parity, int stopBitCode,
                               bool softwareFlowControl, bool hardwareFlowControl) {
    lineConfigured_ = false;
    termios settings{};
    if (fd_ < 0) {
        recordError(EBADF);
        return;
    }
    if (::tcgetattr(fd_, &settings) != 0) {
        recordError(errno);
        return;
    }
    speed_t speed{};
    tcflag_t size{};
    if (!speedFor(baud, speed) || !sizeFor(dataBits, size) ||
        (parity != 'N' && parity != 'E' && parity != 'O')) {
        recordError(EINVAL);
        return;
    }
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    settings.c_cflag = (settings.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
    if (parity == 'E') settings.c_cflag |= PARENB;
    if (parity == 'O') settings.c_cflag |= PARENB | PARODD;
    if (stopBitCode == 0) {
        settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    } else {
        settings.c_cflag |= CSTOPB;
    }
    if (hardwareFlowControl) {
        settings.c_cflag |= CRTSCTS;
    } else {
        settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    }
    if (softwareFlowControl) {
        settings.c_iflag |= IXON | IXOFF;
    } else {
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    settings.c_cflag |= CREAD | CLOCAL | HUPCL;
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) {
        recordError(errno);
        return;
    }
    termios check{};
    if (::tcgetattr(fd_, &check) != 0) {
        recordError(errno);
        return;
    }
    if (!sameLineSettings(settings, check)) {
        recordError(EINVAL);
        return;
    }
    // CLOCAL is set now, so blocking calls no longer wait for a carrier.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        recordError(errno);
        return;
    }
    lineConfigured_ = true;
}

bool SerialPort::changeModemBit(int bit, bool on) {
    if (fd_ < 0) return false;
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
        recordError(errno);
        return false;
    }
    bits = on ? (bits | bit) : (bits & ~bit);
    if (::ioctl(fd_, TIOCMSET, &bits) != 0) {
        recordError(errno);
        return false;
    }
    return true;
}

void SerialPort::setDtr(bool on) {
    changeModemBit(TIOCM_DTR, on);
}

void SerialPort::setRts(bool on) {
    changeModemBit(TIOCM_RTS, on);
}

void SerialPort::sendByte(std::uint8_t value) {
    if (fd_ < 0) return;
    for (;;) {
        const ssize_t n = ::write(fd_, &value, 1);
        if (n == 1) return;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Only before the line is configured: wait until the driver takes it.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        recordError(n < 0 ? errno : EIO);
        return;
    }
}

void SerialPort::waitUntilSent() {
    if (fd_ < 0) return;
    while (::tcdrain(fd_) != 0) {
        if (errno != EINTR) {
            recordError(errno);
            return;
        }
    }
}

int SerialPort::bytesWaiting() {
    if (fd_ < 0) return 0;
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) {
        recordError(errno);
        queued = 0;
    }
    return static_cast<int>(heldCount_) + queued;
}

// Moves what the driver has into held_. False when the device reports an end
// of file or an error: it has hung up.
bool SerialPort::fetchFromDriver() {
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

InputWait SerialPort::waitForInput(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    if (heldCount_ > 0) return InputWait::ready;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int leftMs = left > 0 ? static_cast<int>(left) : 0;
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
            continue;
        }
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return InputWait::lineLost;
    }
}

std::uint8_t SerialPort::receiveByte(int timeoutMs) {
    if (fd_ < 0) return 0;
    if (heldCount_ == 0 && waitForInput(timeoutMs) != InputWait::ready) return 0;
    if (heldCount_ == 0) return 0;
    const std::uint8_t value = held_[heldStart_];
    ++heldStart_;
    --heldCount_;
    if (heldCount_ == 0) heldStart_ = 0;
    return value;
}

void SerialPort::release() {
    if (fd_ < 0) return;
    // Releasing runs on error paths and in the destructor: it must not throw.
    const bool raise = raiseExcept_;
    raiseExcept_ = false;
    heldStart_ = heldCount_ = 0;
    if (::tcflush(fd_, TCIOFLUSH) != 0) lastError_ = errno;
    setRts(false);
    setDtr(false);
    openPortFd.store(-1);
    // Not repeated on EINTR: Linux frees the descriptor even then, and a
    // repeated close could hit a descriptor opened meanwhile.
    if (::close(fd_) != 0) lastError_ = errno;
    fd_ = -1;
    lineConfigured_ = false;
    raiseExcept_ = raise;
}

void releaseOpenPortFromSignalHandler() {
    const int fd = openPortFd.exchange(-1);
    if (fd >= 0) dropLinesAndClose(fd);
}
