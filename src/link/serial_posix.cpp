// SerialPort on termios, ioctl and poll: opening, line settings, modem lines
// and release. The transfers are in serial_posix_io.cpp.
#include "link/serial_posix.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "link/serial_speed.h"

// Defined with the transfers: no wait is running once the port is released.
void stopDrainTimer();

namespace {

// The open port as a fatal-signal handler must see it: its descriptor,
// whether the driver's low-latency flag was switched on by us and has to be
// switched off again before the process dies, and whether we put the
// terminal in exclusive mode.
std::atomic<int> openPortFd{-1};
std::atomic<bool> openPortLowLatencySet{false};
std::atomic<bool> openPortExclusive{false};

constexpr int lowLatencyFlag = ASYNC_LOW_LATENCY;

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

// The driver's low-latency flag back off; only called when we set it.
void clearLowLatency(int fd) {
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) return;
    info.flags &= ~lowLatencyFlag;
    ::ioctl(fd, TIOCSSERIAL, &info);
}

// The release, for SerialPort::release and for a fatal-signal handler alike:
// everything here is async-signal-safe.
void dropLinesAndClose(int fd, bool lowLatencySet, bool exclusive) {
    ::tcflush(fd, TCIOFLUSH);
    int bit = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &bit);
    bit = TIOCM_DTR;
    ::ioctl(fd, TIOCMBIC, &bit);
    // The flag outlives the close: the next program on this adapter must find
    // the driver as we found it.
    if (lowLatencySet) clearLowLatency(fd);
    // Exclusive mode would outlive our close too while another program still
    // holds the device.
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    // Not repeated on EINTR: Linux frees the descriptor even then, and a
    // repeated close could hit a descriptor opened meanwhile.
    ::close(fd);
}

// A descriptor above standard error: were the port to become descriptor 0,
// 1 or 2, text meant for the console would go onto the wire.
int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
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

PosixSerialPort::~PosixSerialPort() {
    release();
}

bool PosixSerialPort::lockDevice(int fd) {
    // The advisory lock first: it refuses a second copy of this tool even when
    // that copy runs as root, for whom the exclusive mode below is no bar.
    if ((linuxLock_ || exclusive_) && !lockHeldByCaller_ && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        recordError(errno == EWOULDBLOCK ? EBUSY : errno);
        return false;
    }
    // Only now, with the device ours: set on a device someone else holds
    // locked, the mode would outlive our close and lock that program's users
    // out. A device that is no terminal has no such mode; configureLine
    // reports it.
    if (exclusive_) ::ioctl(fd, TIOCEXCL);
    return true;
}

void PosixSerialPort::openPort(const std::string& path) {
    if (fd_ >= 0) release();
    lineConfigured_ = false;
    lowLatencySet_ = false;
    modemLinesWork_ = true;
    // O_NONBLOCK: do not wait for a carrier the adapter may never report, and
    // never block in a read or write later: every wait is a bounded poll.
    // O_NOCTTY: a serial device is never to become this process's
    // controlling terminal.
    const int fd = aboveStandardDescriptors(::open(path.c_str(), O_RDWR | O_DSYNC | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        recordError(errno);
        return;
    }
    if (!lockDevice(fd)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    openPortExclusive.store(exclusive_);
    openPortFd.store(fd);
    setRts(true);
    setDtr(true);
    if (::tcflush(fd_, TCIOFLUSH) != 0) recordError(errno);
    heldStart_ = heldCount_ = 0;
}

void PosixSerialPort::configureLine(int baud, int dataBits, char parity, int stopBitCode,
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
    lineConfigured_ = true;
}

bool PosixSerialPort::setSpeed(int baud) {
    if (fd_ < 0) {
        recordError(EBADF);
        return false;
    }
    speed_t speed{};
    if (!speedFor(baud, speed)) {
        if (setArbitrarySpeed(fd_, baud)) return true;
        recordError(errno);
        return false;
    }
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0) {
        recordError(errno);
        return false;
    }
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    termios check{};
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0 || ::tcgetattr(fd_, &check) != 0) {
        recordError(errno);
        return false;
    }
    return cfgetospeed(&check) == speed;
}

bool PosixSerialPort::changeModemBit(int bit, bool on) {
    if (fd_ < 0) return false;
    int bits = 0;
    bool done = ::ioctl(fd_, TIOCMGET, &bits) == 0;
    if (done) {
        bits = on ? (bits | bit) : (bits & ~bit);
        done = ::ioctl(fd_, TIOCMSET, &bits) == 0;
    }
    if (!done) {
        recordError(errno);
        modemLinesWork_ = false;
    }
    return done;
}

void PosixSerialPort::setDtr(bool on) {
    changeModemBit(TIOCM_DTR, on);
}

void PosixSerialPort::setRts(bool on) {
    changeModemBit(TIOCM_RTS, on);
}

SerialPort::LowLatency PosixSerialPort::requestLowLatency() {
    if (fd_ < 0) return LowLatency::notOffered;
    serial_struct info{};
    // Pseudo-terminals and many drivers have no such setting (ENOTTY,
    // EINVAL): nothing to do, nothing to report.
    if (::ioctl(fd_, TIOCGSERIAL, &info) != 0) return LowLatency::notOffered;
    if ((info.flags & lowLatencyFlag) != 0) return LowLatency::alreadyOn;  // nothing to give back
    info.flags |= lowLatencyFlag;
    if (::ioctl(fd_, TIOCSSERIAL, &info) != 0) return LowLatency::notOffered;
    lowLatencySet_ = true;
    openPortLowLatencySet.store(true);
    return LowLatency::switchedOn;
}

void PosixSerialPort::release() {
    if (fd_ < 0) return;
    heldStart_ = heldCount_ = 0;
    openPortFd.store(-1);
    openPortLowLatencySet.store(false);
    stopDrainTimer();
    dropLinesAndClose(fd_, lowLatencySet_, exclusive_);
    fd_ = -1;
    lowLatencySet_ = false;
    lineConfigured_ = false;
}

void releasePosixPortFromSignalHandler() {
    const int fd = openPortFd.exchange(-1);
    if (fd >= 0) dropLinesAndClose(fd, openPortLowLatencySet.exchange(false), openPortExclusive.load());
}
