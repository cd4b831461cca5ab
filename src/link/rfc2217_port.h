// The serial port on another machine, behind an RFC 2217 server (ser2net,
// the exporter of a board farm): a TCP connection that carries the serial
// data, Telnet's option negotiation and the COM-PORT-OPTION commands for the
// line settings, the modem lines and the purges. Connecting, negotiating,
// settings, modem lines and release are in rfc2217_port.cpp; the transfers
// and the reading of the connection in rfc2217_port_io.cpp. The Telnet
// reading itself is the pure TelnetReader (rfc2217_reader.h).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/link_clock.h"
#include "link/rfc2217_reader.h"
#include "link/serial_port.h"

// What went wrong while the connection was made and set up, for the run's
// message; kind none once the port works.
struct RemotePortFailure {
    enum class Kind {
        none,
        badName,         // not rfc2217://host[:port]
        nameUnknown,     // the host's name did not resolve (detail: the resolver's text)
        unreachable,     // no connection (errnum: refused, unreachable, timed out)
        notRfc2217,      // connected, but no COM-PORT-OPTION was agreed
        serverClosed,    // the server closed the connection while it was set up (detail: what it said)
        noAnswer,        // a setting went unanswered (setting)
        settingRefused,  // a setting was answered with another value (setting, wanted, got)
    };
    Kind kind = Kind::none;
    int errnum = 0;
    std::string detail;
    std::string setting;  // "speed", "data size", "parity", "stop size", "flow control"
    long wanted = 0;
    long got = 0;
};

class Rfc2217Port final : public SerialPort {
public:
    // The bound of the connect and of each answer while the port is set up.
    static constexpr int setupBoundMs = 3000;
    // The most that waits here for the conversation; beyond it the oldest
    // bytes are dropped (a flood; the conversation's own checks see it).
    static constexpr std::size_t mostHeldBytes = 65536;

    Rfc2217Port() = default;
    ~Rfc2217Port() override;

    // Connects to rfc2217://host[:port] (within setupBoundMs), agrees on
    // BINARY both ways, SUPPRESS-GO-AHEAD and COM-PORT-OPTION, asserts RTS,
    // then DTR, and purges both of the server's queues. On failure the port
    // stays closed and failure() says why.
    void openPort(const std::string& name) override;
    // Speed, data size, parity, stop size and flow control, each answered
    // and compared. Measures the round trip from those answers.
    void configureLine(int baud, int dataBits, char parity, int stopBitCode, bool softwareFlowControl,
                       bool hardwareFlowControl) override;
    bool setSpeed(int baud) override;

    // SET-CONTROL, once everything sent before has been handed on (see
    // handOnBeforeControl); returns once the server answered, within
    // controlBoundMs(). A request left unanswered or answered otherwise:
    // the server has no modem lines (modemLinesWork() false from then on).
    void setDtr(bool on) override;
    void setRts(bool on) override;
    bool modemLinesWork() const override { return modemLinesWork_; }
    int roundTripMs() const override { return roundTripMs_; }

    bool sendBytes(const std::uint8_t* data, std::size_t size) override;
    // Everything handed to the network, within sendBoundMs. Over TCP that is
    // as far as the conversation can see: the pauses after it are measured
    // from here, and the network may shorten them on the way.
    bool waitUntilSent() override;
    int bytesWaiting() override;
    std::optional<std::uint8_t> receiveByte(int timeoutMs) override;
    // PURGE-DATA for what the server holds from the board; every byte that
    // arrives before its answer is thrown away too. Its answer is not waited
    // for here: whatever the board says to data sent after it comes after
    // it on the connection, so the next wait for input, or bytesWaiting(),
    // sees only what came later. A block's round trip and the purge's then
    // overlap.
    int discardInput() override;
    std::size_t takeWaiting(std::vector<std::uint8_t>& into) override;
    InputWait waitForInput(int timeoutMs) override;
    // Purges both queues, drops RTS, then DTR, and closes the connection.
    void release() override;

    bool isOpen() const override { return fd_ >= 0; }
    bool lineConfigured() const override { return lineConfigured_; }

    const RemotePortFailure& failure() const { return failure_; }

private:
    // Reads what arrives within timeoutMs (one read); false once the
    // connection is gone.
    bool pump(int timeoutMs);
    void takeIn(const std::uint8_t* bytes, std::size_t size);
    void deliver(const std::uint8_t* bytes, std::size_t size);
    void onEvent(const TelnetEvent& event);
    void queue(const std::vector<std::uint8_t>& bytes);
    // Sends what is queued, within `deadline`, reading meanwhile.
    bool flush(LinkClock::time_point deadline);
    // Sends a COM-PORT-OPTION command and waits for its answer.
    std::optional<ComPortMessage> exchange(std::uint8_t code, const std::vector<std::uint8_t>& value, int boundMs);
    bool handOnBeforeControl(LinkClock::time_point deadline);
    // Waits, within the purges' bound, until every purge sent is answered.
    void settlePurges();
    bool purging();
    bool control(std::uint8_t value, int boundMs);
    void changeLine(std::uint8_t onValue, std::uint8_t offValue, bool on);
    bool setting(std::uint8_t code, const std::vector<std::uint8_t>& value, const char* name, long wanted);
    bool connectTo(const std::string& host, int port, LinkClock::time_point deadline);
    void closeConnection();
    void fail(RemotePortFailure::Kind kind, int errnum);
    int controlBoundMs() const { return 1000 + 2 * roundTripMs_; }

    int fd_ = -1;
    bool closed_ = false;  // the server closed the connection, or it failed
    TelnetReader reader_;
    std::deque<std::uint8_t> held_;
    std::vector<std::uint8_t> out_;
    bool flushing_ = false;
    std::vector<ComPortMessage> answers_;
    bool discarding_ = false;  // a purge's answer is awaited
    // Purges sent and not yet answered, and until when their answers are
    // waited for; a server that did not answer the first one is sent none.
    int pendingPurges_ = 0;
    LinkClock::time_point purgeDeadline_{};
    bool purgesAnswered_ = true;
    bool suspended_ = false;   // the server asked for a pause in the data (FLOWCONTROL-SUSPEND)
    bool comPortAgreed_ = false;
    bool comPortRefused_ = false;
    std::array<bool, 256> saidWill_{};
    std::array<bool, 256> saidDo_{};
    std::array<bool, 256> answeredWill_{};
    std::array<bool, 256> answeredDo_{};
    bool modemLinesWork_ = true;
    bool lineConfigured_ = false;
    int roundTripMs_ = 0;
    std::vector<int> exchangeMs_;  // the answers' times while the line is set up
    int baud_ = 57600;
    int bitsPerCharacter_ = 11;
    // Data was sent since the last line change.
    bool sentSinceControl_ = false;
    // When the board's line has sent everything handed over so far, were
    // each byte put on it the moment it was sent here.
    LinkClock::time_point lineIdleAt_{};
    // What the server sent as data while the connection was set up: its
    // refusal ("Device open failure: ...", "Port already in use").
    std::string setupText_;
    bool settingUp_ = false;
    RemotePortFailure failure_;
};

// For a fatal-signal handler: purges, drops RTS and DTR and closes the
// connection that is open, if any. Async-signal-safe.
void releaseRemotePortFromSignalHandler();
