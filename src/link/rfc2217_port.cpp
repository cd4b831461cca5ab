// Rfc2217Port: connecting, negotiating, line settings, modem lines and
// release. The transfers are in rfc2217_port_io.cpp.
#include "link/rfc2217_port.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/rfc2217_address.h"
#include "link/rfc2217_codes.h"
#include "link/rfc2217_writer.h"

namespace {

// The connection as a fatal-signal handler must see it.
std::atomic<int> openRemoteFd{-1};
std::atomic<bool> openRemoteLines{false};

// The release a signal handler sends: purge both queues, RTS off, DTR off.
constexpr std::uint8_t signalRelease[] = {
    telnet::iac, telnet::sb, telnet::optionComPort, comport::purgeData,  comport::purgeBoth,    telnet::iac, telnet::se,
    telnet::iac, telnet::sb, telnet::optionComPort, comport::setControl, comport::controlRtsOff, telnet::iac, telnet::se,
    telnet::iac, telnet::sb, telnet::optionComPort, comport::setControl, comport::controlDtrOff, telnet::iac, telnet::se};

// A descriptor above standard error: were the connection descriptor 0, 1 or
// 2, text meant for the console would go to the server.
int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

// The time one character takes on the board's line.
int bitsPerCharacter(int dataBits, char parity, int stopBitCode) {
    return 1 + dataBits + (parity == 'N' ? 0 : 1) + (stopBitCode == 0 ? 1 : 2);
}

}  // namespace

Rfc2217Port::~Rfc2217Port() {
    release();
}

void Rfc2217Port::fail(RemotePortFailure::Kind kind, int errnum) {
    failure_.kind = kind;
    failure_.errnum = errnum;
    if (kind == RemotePortFailure::Kind::serverClosed || kind == RemotePortFailure::Kind::notRfc2217) {
        failure_.detail = setupText_;
    }
    recordError(errnum);
}

bool Rfc2217Port::connectTo(const std::string& host, int port, LinkClock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        failure_.detail = ::gai_strerror(resolved);
        fail(RemotePortFailure::Kind::nameUnknown, resolved == EAI_SYSTEM ? errno : ENOENT);
        return false;
    }
    int lastErr = ETIMEDOUT;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = aboveStandardDescriptors(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                                          a->ai_protocol));
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            while (err == EINPROGRESS || err == EINTR) {
                pollfd p{fd, POLLOUT, 0};
                const int r = ::poll(&p, 1, msUntil(deadline));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    err = ETIMEDOUT;
                    break;
                }
                socklen_t size = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
            }
        }
        if (err == 0) {
            fd_ = fd;
            break;
        }
        ::close(fd);
        lastErr = err;
        if (msUntil(deadline) == 0) break;
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        fail(RemotePortFailure::Kind::unreachable, lastErr);
        return false;
    }
    // Each command and answer of the conversation is a few bytes that must
    // go at once: no Nagle on our side, and our acknowledgements right away,
    // so a server that keeps Nagle's wait is not held up by ours.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    return true;
}

void Rfc2217Port::closeConnection() {
    if (fd_ < 0) return;
    openRemoteFd.store(-1);
    openRemoteLines.store(false);
    ::close(fd_);
    fd_ = -1;
}

void Rfc2217Port::openPort(const std::string& name) {
    if (fd_ >= 0) release();
    closed_ = false;
    reader_ = TelnetReader{};
    held_.clear();
    out_.clear();
    answers_.clear();
    discarding_ = suspended_ = comPortAgreed_ = comPortRefused_ = false;
    pendingPurges_ = 0;
    purgesAnswered_ = true;
    saidWill_.fill(false);
    saidDo_.fill(false);
    answeredWill_.fill(false);
    answeredDo_.fill(false);
    modemLinesWork_ = true;
    lineConfigured_ = false;
    roundTripMs_ = 0;
    exchangeMs_.clear();
    sentSinceControl_ = false;
    lineIdleAt_ = LinkClock::time_point{};
    setupText_.clear();
    failure_ = RemotePortFailure{};

    const std::optional<RemoteAddress> address = parseRemoteAddress(name);
    if (!address) {
        fail(RemotePortFailure::Kind::badName, EINVAL);
        return;
    }
    const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(setupBoundMs);
    if (!connectTo(address->host, address->port, deadline)) return;
    settingUp_ = true;
    // Our side of every option we need, at once; the server's offers of the
    // same options are then taken as their answers.
    for (const std::uint8_t option : {telnet::optionBinary, telnet::optionComPort}) {
        queue(negotiation(telnet::will, option));
        saidWill_[option] = true;
    }
    for (const std::uint8_t option : {telnet::optionBinary, telnet::optionSuppressGoAhead}) {
        queue(negotiation(telnet::doOption, option));
        saidDo_[option] = true;
    }
    flush(deadline);
    while (!comPortAgreed_ && !comPortRefused_ && !closed_ && msUntil(deadline) > 0) pump(msUntil(deadline));
    if (!comPortAgreed_) {
        // A server that refuses a second client or cannot open its device
        // says so as text, then closes; a plain TCP service never agrees.
        fail(closed_ ? RemotePortFailure::Kind::serverClosed : RemotePortFailure::Kind::notRfc2217,
             closed_ ? ECONNRESET : EPROTO);
        closeConnection();
        settingUp_ = false;
        return;
    }
    openRemoteFd.store(fd_);
    openRemoteLines.store(true);
    setRts(true);
    setDtr(true);
    if (!closed_) {
        discarding_ = true;
        held_.clear();
        purgesAnswered_ = exchange(comport::purgeData, {comport::purgeBoth}, controlBoundMs()).has_value();
        discarding_ = false;
        held_.clear();
    }
    if (closed_) {
        fail(RemotePortFailure::Kind::serverClosed, ECONNRESET);
        closeConnection();
        settingUp_ = false;
    }
}

bool Rfc2217Port::setting(std::uint8_t code, const std::vector<std::uint8_t>& value, const char* name, long wanted) {
    const LinkClock::time_point start = linkNow();
    const std::optional<ComPortMessage> answer = exchange(code, value, setupBoundMs);
    failure_.setting = name;
    failure_.wanted = wanted;
    if (!answer) {
        fail(closed_ ? RemotePortFailure::Kind::serverClosed : RemotePortFailure::Kind::noAnswer,
             closed_ ? ECONNRESET : ETIMEDOUT);
        return false;
    }
    exchangeMs_.push_back(msSince(start));
    long got = -1;
    if (code == comport::setBaudRate) {
        if (const auto baud = baudRateValue(answer->value)) got = static_cast<long>(*baud);
    } else if (answer->value.size() == 1) {
        got = answer->value[0];
    }
    if (got != static_cast<long>(value.size() == 1 ? value[0] : wanted)) {
        failure_.got = got;
        fail(RemotePortFailure::Kind::settingRefused, EINVAL);
        return false;
    }
    return true;
}

void Rfc2217Port::configureLine(int baud, int dataBits, char parity, int stopBitCode, bool softwareFlowControl,
                                bool hardwareFlowControl) {
    lineConfigured_ = false;
    if (fd_ < 0) {
        recordError(EBADF);
        return;
    }
    if (baud <= 0 || dataBits < 5 || dataBits > 8 || (parity != 'N' && parity != 'E' && parity != 'O')) {
        recordError(EINVAL);
        return;
    }
    const std::uint8_t parityValue = parity == 'N' ? comport::parityNone
                                     : parity == 'O' ? comport::parityOdd
                                                     : comport::parityEven;
    const std::uint8_t stopValue = stopBitCode == 0 ? comport::stopOne : comport::stopTwo;
    const std::uint8_t flowValue = hardwareFlowControl   ? comport::controlHardwareFlow
                                   : softwareFlowControl ? comport::controlSoftwareFlow
                                                         : comport::controlNoFlow;
    settingUp_ = true;
    const bool done =
        setting(comport::setBaudRate, baudRateBytes(static_cast<std::uint32_t>(baud)), "speed", baud) &&
        setting(comport::setDataSize, {static_cast<std::uint8_t>(dataBits)}, "data size", dataBits) &&
        setting(comport::setParity, {parityValue}, "parity", parityValue) &&
        setting(comport::setStopSize, {stopValue}, "stop size", stopValue) &&
        setting(comport::setControl, {flowValue}, "flow control", flowValue);
    settingUp_ = false;
    if (!done) return;
    failure_ = RemotePortFailure{};
    baud_ = baud;
    bitsPerCharacter_ = bitsPerCharacter(dataBits, parity, stopBitCode);
    // The middle of the answers' times: one answer held up by a busy
    // machine does not stretch every bound of the run.
    std::vector<int> times = exchangeMs_;
    std::sort(times.begin(), times.end());
    roundTripMs_ = times.empty() ? 0 : times[times.size() / 2];
    lineConfigured_ = true;
}

bool Rfc2217Port::setSpeed(int baud) {
    if (fd_ < 0 || closed_) {
        recordError(EBADF);
        return false;
    }
    const int before = baud_;
    const std::optional<ComPortMessage> answer =
        exchange(comport::setBaudRate, baudRateBytes(static_cast<std::uint32_t>(baud)), controlBoundMs());
    const std::optional<std::uint32_t> got = answer ? baudRateValue(answer->value) : std::nullopt;
    if (got && *got == static_cast<std::uint32_t>(baud)) {
        baud_ = baud;
        return true;
    }
    // The line as it was: the server may have taken a speed of its own.
    if (answer) {
        [[maybe_unused]] const auto back =
            exchange(comport::setBaudRate, baudRateBytes(static_cast<std::uint32_t>(before)), controlBoundMs());
    }
    recordError(answer ? EINVAL : ETIMEDOUT);
    return false;
}

// A SET-CONTROL can overtake data sent before it: the server may change the
// line at once while the data still waits in its queue or the device's.
// Before each change: everything handed to the network, every byte of it
// acknowledged by the server's TCP (SIOCOUTQ empty: the server holds it),
// then until the board's line has sent it: the bytes' time at the line's
// speed, counted from their sending and moved on by half the round trip
// (their way to the server). RFC 2217 tells no more: the server's own queue
// towards the device cannot be asked about.
bool Rfc2217Port::handOnBeforeControl(LinkClock::time_point deadline) {
    if (!flush(deadline)) return false;
    if (!sentSinceControl_) return true;
    for (;;) {
        int unacknowledged = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
        if (msUntil(deadline) == 0) return false;
        if (!pump(1)) return false;
    }
    sentSinceControl_ = false;
    const LinkClock::time_point lineDone = lineIdleAt_ + std::chrono::milliseconds(roundTripMs_ / 2 + 1);
    if (linkNow() < lineDone) pauseMs(msUntil(lineDone));
    return true;
}

bool Rfc2217Port::control(std::uint8_t value, int boundMs) {
    const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(boundMs);
    if (!handOnBeforeControl(deadline)) return false;
    const std::optional<ComPortMessage> answer = exchange(comport::setControl, {value}, msUntil(deadline));
    return answer && answer->value.size() == 1 && answer->value[0] == value;
}

void Rfc2217Port::changeLine(std::uint8_t onValue, std::uint8_t offValue, bool on) {
    if (fd_ < 0 || closed_ || !modemLinesWork_) return;
    if (control(on ? onValue : offValue, controlBoundMs())) return;
    // Unanswered, or answered with another state: this server cannot move
    // the line (ser2net on a pseudo-terminal, a bridge without them).
    modemLinesWork_ = false;
    openRemoteLines.store(false);
    recordError(closed_ ? ECONNRESET : EIO);
}

void Rfc2217Port::setDtr(bool on) {
    changeLine(comport::controlDtrOn, comport::controlDtrOff, on);
}

void Rfc2217Port::setRts(bool on) {
    changeLine(comport::controlRtsOn, comport::controlRtsOff, on);
}

void Rfc2217Port::release() {
    if (fd_ < 0) return;
    openRemoteFd.store(-1);
    if (!closed_) {
        held_.clear();
        queue(comPortCommand(comport::purgeData, {comport::purgeBoth}));
        // Short bounds: the connection is given up either way, and the server
        // drops both lines itself when it closes.
        const int boundMs = 500 + 2 * roundTripMs_;
        if (modemLinesWork_ && control(comport::controlRtsOff, boundMs)) {
            [[maybe_unused]] const bool dtrDropped = control(comport::controlDtrOff, boundMs);
        } else {
            flush(linkNow() + std::chrono::milliseconds(boundMs));
        }
    }
    closeConnection();
    held_.clear();
    out_.clear();
    lineConfigured_ = false;
}

void releaseRemotePortFromSignalHandler() {
    const int fd = openRemoteFd.exchange(-1);
    if (fd < 0) return;
    if (openRemoteLines.load()) {
        [[maybe_unused]] const ssize_t sent = ::send(fd, signalRelease, sizeof signalRelease, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(fd);
}
