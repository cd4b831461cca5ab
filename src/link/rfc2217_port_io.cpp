// Rfc2217Port: reading the connection, sending, and the waits of the
// conversation. The socket stays non-blocking: every wait is a bounded poll
// whose deadline comes from the link clock.
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/rfc2217_codes.h"
#include "link/rfc2217_port.h"
#include "link/rfc2217_writer.h"

namespace {

// The most of the server's text kept for a message.
constexpr std::size_t mostSetupText = 240;
// The most answers kept that nobody waits for (a server repeating itself).
constexpr std::size_t mostKeptAnswers = 32;

}  // namespace

void Rfc2217Port::queue(const std::vector<std::uint8_t>& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

bool Rfc2217Port::flush(LinkClock::time_point deadline) {
    if (flushing_) return true;
    flushing_ = true;
    std::size_t start = 0;
    bool done = true;
    while (start < out_.size()) {
        if (fd_ < 0 || closed_) break;
        const ssize_t n = ::send(fd_, out_.data() + start, out_.size() - start, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            start += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The server is gone; the waits for its answers say so.
            recordError(errno);
            closed_ = true;
            break;
        }
        if (msUntil(deadline) == 0) {
            recordError(ETIMEDOUT);
            done = false;
            break;
        }
        // The server does not take more now: read meanwhile, so neither side
        // waits for the other with both queues full.
        pollfd p{fd_, POLLOUT | POLLIN, 0};
        const int r = ::poll(&p, 1, msUntil(deadline));
        if (r > 0 && (p.revents & POLLIN) != 0) pump(0);
    }
    // Whatever could not go is dropped with the connection or the bound.
    if (start >= out_.size() || !done || closed_) out_.clear();
    else out_.erase(out_.begin(), out_.begin() + static_cast<long>(start));
    flushing_ = false;
    return done;
}

bool Rfc2217Port::pump(int timeoutMs) {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    std::uint8_t buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
        recordError(n < 0 ? errno : ECONNRESET);
        closed_ = true;
        return false;
    }
    // Linux falls back to delayed acknowledgements after a while: asked
    // again after every read, the server's next answer is not held up by
    // its Nagle wait for our acknowledgement.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    takeIn(buffer, static_cast<std::size_t>(n));
    if (!out_.empty()) flush(linkNow() + std::chrono::milliseconds(sendBoundMs));
    return true;
}

void Rfc2217Port::takeIn(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::uint8_t> data;
    std::vector<TelnetEvent> events;
    reader_.feed(bytes, size, data, events);
    std::size_t at = 0;
    for (const TelnetEvent& event : events) {
        deliver(data.data() + at, event.dataBefore - at);
        at = event.dataBefore;
        onEvent(event);
    }
    deliver(data.data() + at, data.size() - at);
}

void Rfc2217Port::deliver(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return;
    if (settingUp_ && setupText_.size() < mostSetupText) {
        setupText_.append(reinterpret_cast<const char*>(bytes), std::min(size, mostSetupText - setupText_.size()));
    }
    if (discarding_ || purging()) return;
    held_.insert(held_.end(), bytes, bytes + size);
    while (held_.size() > mostHeldBytes) held_.pop_front();
}

void Rfc2217Port::onEvent(const TelnetEvent& event) {
    const std::uint8_t option = event.option;
    switch (event.kind) {
        case TelnetEvent::Kind::will:
            // The server's side: we want it to send binary and without
            // go-aheads; an echo of what we send would come back as answers.
            if (option == telnet::optionBinary || option == telnet::optionSuppressGoAhead) {
                if (!saidDo_[option]) queue(negotiation(telnet::doOption, option));
                saidDo_[option] = true;
            } else if (!answeredWill_[option]) {
                queue(negotiation(telnet::dont, option));
            }
            answeredWill_[option] = true;
            break;
        case TelnetEvent::Kind::doOption:
            if (option == telnet::optionBinary || option == telnet::optionComPort) {
                if (!saidWill_[option]) queue(negotiation(telnet::will, option));
                saidWill_[option] = true;
                if (option == telnet::optionComPort) comPortAgreed_ = true;
            } else if (!answeredDo_[option]) {
                queue(negotiation(telnet::wont, option));
            }
            answeredDo_[option] = true;
            break;
        case TelnetEvent::Kind::dontOption:
            if (option == telnet::optionComPort) comPortRefused_ = true;
            break;
        case TelnetEvent::Kind::wont:
        case TelnetEvent::Kind::command:
            break;
        case TelnetEvent::Kind::subnegotiation: {
            const std::optional<ComPortMessage> message = comPortMessage(event);
            if (!message) break;
            switch (message->code) {
                case comport::flowControlSuspend: suspended_ = true; break;
                case comport::flowControlResume: suspended_ = false; break;
                case comport::notifyLineState:
                case comport::notifyModemState:
                case comport::signature:
                    break;
                default:
                    // Every byte before a purge's answer is thrown away.
                    if (message->code == comport::purgeData) {
                        discarding_ = false;
                        if (pendingPurges_ > 0) {
                            --pendingPurges_;
                            break;
                        }
                    }
                    if (answers_.size() < mostKeptAnswers) answers_.push_back(*message);
            }
            break;
        }
    }
}

std::optional<ComPortMessage> Rfc2217Port::exchange(std::uint8_t code, const std::vector<std::uint8_t>& value,
                                                    int boundMs) {
    if (fd_ < 0 || closed_) return std::nullopt;
    const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(boundMs);
    std::erase_if(answers_, [code](const ComPortMessage& m) { return m.code == code; });
    queue(comPortCommand(code, value));
    if (!flush(deadline)) return std::nullopt;
    for (;;) {
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if (it->code != code) continue;
            ComPortMessage answer = *it;
            answers_.erase(it);
            return answer;
        }
        if (closed_ || msUntil(deadline) == 0) return std::nullopt;
        pump(msUntil(deadline));
    }
}

bool Rfc2217Port::sendBytes(const std::uint8_t* data, std::size_t size) {
    if (fd_ < 0 || closed_) return true;
    const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(sendBoundMs);
    // The server asked for a pause (its device's queue is full): the data
    // waits until it resumes, within the bound.
    while (suspended_ && !closed_) {
        if (msUntil(deadline) == 0) {
            recordError(ETIMEDOUT);
            return false;
        }
        pump(msUntil(deadline));
    }
    appendEscapedData(data, size, out_);
    sentSinceControl_ = true;
    const LinkClock::time_point now = linkNow();
    lineIdleAt_ = std::max(now, lineIdleAt_) +
                  std::chrono::microseconds(static_cast<long long>(size) * bitsPerCharacter_ * 1000000LL / baud_);
    return flush(deadline);
}

bool Rfc2217Port::waitUntilSent() {
    if (fd_ < 0 || closed_) return true;
    return flush(linkNow() + std::chrono::milliseconds(sendBoundMs));
}

bool Rfc2217Port::purging() {
    if (pendingPurges_ == 0) return false;
    if (linkNow() < purgeDeadline_) return true;
    // Unanswered for too long: what comes now is kept.
    pendingPurges_ = 0;
    return false;
}

void Rfc2217Port::settlePurges() {
    while (purging() && !closed_ && fd_ >= 0) pump(msUntil(purgeDeadline_));
}

int Rfc2217Port::bytesWaiting() {
    // Counted once every purge is answered: what the target sent after it.
    settlePurges();
    pump(0);
    return static_cast<int>(held_.size());
}

int Rfc2217Port::discardInput() {
    if (!purging()) pump(0);
    const int waiting = static_cast<int>(held_.size());
    held_.clear();
    if (fd_ < 0 || closed_ || !purgesAnswered_) return waiting;
    queue(comPortCommand(comport::purgeData, {comport::purgeReceived}));
    const LinkClock::time_point now = linkNow();
    if (!flush(now + std::chrono::milliseconds(sendBoundMs))) return waiting;
    ++pendingPurges_;
    purgeDeadline_ = now + std::chrono::milliseconds(controlBoundMs());
    return waiting;
}

std::size_t Rfc2217Port::takeWaiting(std::vector<std::uint8_t>& into) {
    for (int i = 0; i < 16; ++i) {
        const std::size_t before = held_.size();
        pump(0);
        if (held_.size() == before) break;
    }
    const std::size_t moved = held_.size();
    into.insert(into.end(), held_.begin(), held_.end());
    held_.clear();
    return moved;
}

InputWait Rfc2217Port::waitForInput(int timeoutMs) {
    const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!held_.empty()) return InputWait::ready;
        if (fd_ < 0 || closed_) {
            // A closed port only sleeps out its wait, as a local one does.
            if (fd_ < 0 && msUntil(deadline) > 0) {
                pauseMs(msUntil(deadline));
                return InputWait::timedOut;
            }
            return fd_ < 0 ? InputWait::timedOut : InputWait::lineLost;
        }
        const int leftMs = msUntil(deadline);
        pump(leftMs);
        if (held_.empty() && !closed_ && msUntil(deadline) == 0) return InputWait::timedOut;
    }
}

std::optional<std::uint8_t> Rfc2217Port::receiveByte(int timeoutMs) {
    if (fd_ < 0) return std::nullopt;
    if (held_.empty() && waitForInput(timeoutMs) != InputWait::ready) return std::nullopt;
    const std::uint8_t value = held_.front();
    held_.pop_front();
    return value;
}
