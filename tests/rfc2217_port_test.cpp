// The RFC 2217 port in this process against a scripted server: purges,
// pauses asked by the server, IAC both ways, and the modem-line requests.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

#include "link/rfc2217_codes.h"
#include "link/rfc2217_port.h"
#include "link/rfc2217_reader.h"
#include "link/rfc2217_writer.h"
#include "support/remote_port.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sendAll(int fd, const Bytes& bytes) {
    [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// A server that agrees on COM-PORT-OPTION and hands every command of the
// client to `onCommand`, which sends the answers; it keeps the client's data.
class ScriptedServer {
public:
    using OnCommand = std::function<void(int fd, const ComPortMessage& command)>;
    explicit ScriptedServer(OnCommand onCommand)
        : onCommand_(std::move(onCommand)), server_([this](int fd, const std::atomic<bool>& stopping) {
              serve(fd, stopping);
          }) {}
    std::string url() const { return server_.url(); }
    Bytes data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    double firstDataMs() const { return firstDataMs_; }

    static void answer(int fd, const ComPortMessage& command) {
        Bytes value = command.value;
        sendAll(fd, comPortCommand(static_cast<std::uint8_t>(command.code + comport::serverOffset), value));
    }

private:
    void serve(int fd, const std::atomic<bool>& stopping) {
        sendAll(fd, {telnet::iac, telnet::doOption, telnet::optionComPort});
        TelnetReader reader;
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            std::uint8_t buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            Bytes data;
            std::vector<TelnetEvent> events;
            reader.feed(buffer, static_cast<std::size_t>(n), data, events);
            if (!data.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (data_.empty()) firstDataMs_ = nowMs();
                data_.insert(data_.end(), data.begin(), data.end());
            }
            for (const TelnetEvent& e : events) {
                // The client's commands carry codes below 100.
                if (e.kind != TelnetEvent::Kind::subnegotiation || e.option != telnet::optionComPort ||
                    e.payload.empty()) {
                    continue;
                }
                ComPortMessage command;
                command.code = e.payload[0];
                command.value.assign(e.payload.begin() + 1, e.payload.end());
                onCommand_(fd, command);
            }
        }
    }

    OnCommand onCommand_;
    std::mutex mutex_;
    Bytes data_;
    std::atomic<double> firstDataMs_{0};
    FakeServer server_;
};

void openAndConfigure(Rfc2217Port& port, const std::string& url) {
    port.openPort(url);
    ASSERT_TRUE(port.isOpen()) << static_cast<int>(port.failure().kind);
    port.configureLine(57600, 8, 'N', 1, false, false);
    ASSERT_TRUE(port.lineConfigured()) << static_cast<int>(port.failure().kind);
}

TEST(Rfc2217Port, APurgeThrowsAwayEveryByteBeforeItsAnswer) {
    ScriptedServer server([](int fd, const ComPortMessage& c) {
        if (c.code == comport::purgeData && c.value == Bytes{comport::purgeReceived}) {
            sendAll(fd, {'o', 'l', 'd'});
            ScriptedServer::answer(fd, c);
            sendAll(fd, {'n'});
            return;
        }
        ScriptedServer::answer(fd, c);
    });
    Rfc2217Port port;
    openAndConfigure(port, server.url());
    EXPECT_EQ(port.discardInput(), 0);
    EXPECT_EQ(port.receiveByte(1000), std::optional<std::uint8_t>('n'));
}

TEST(Rfc2217Port, IacIsDoubledBothWays) {
    ScriptedServer server([](int fd, const ComPortMessage& c) {
        ScriptedServer::answer(fd, c);
        if (c.code == comport::setControl && c.value == Bytes{comport::controlNoFlow}) {
            sendAll(fd, {0xFF, 0xFF, 0x41});
        }
    });
    Rfc2217Port port;
    openAndConfigure(port, server.url());
    EXPECT_EQ(port.receiveByte(1000), std::optional<std::uint8_t>(0xFF));
    EXPECT_EQ(port.receiveByte(1000), std::optional<std::uint8_t>(0x41));
    const Bytes sent = {0xFF, 0x01, 0xFF};
    ASSERT_TRUE(port.sendBytes(sent.data(), sent.size()));
    for (int i = 0; i < 100 && server.data().size() < sent.size(); ++i) port.waitForInput(10);
    EXPECT_EQ(server.data(), sent);
}

// The server's FLOWCONTROL-SUSPEND holds the data back until its RESUME.
TEST(Rfc2217Port, DataWaitsWhileTheServerAsksForAPause) {
    std::atomic<double> resumedAt{0};
    ScriptedServer server([&resumedAt](int fd, const ComPortMessage& c) {
        ScriptedServer::answer(fd, c);
        if (c.code == comport::setControl && c.value == Bytes{comport::controlNoFlow}) {
            sendAll(fd, comPortCommand(comport::flowControlSuspend + comport::serverOffset, {}));
            std::thread([fd, &resumedAt] {
                ::usleep(300000);
                resumedAt = nowMs();
                sendAll(fd, comPortCommand(comport::flowControlResume + comport::serverOffset, {}));
            }).detach();
        }
    });
    Rfc2217Port port;
    openAndConfigure(port, server.url());
    port.waitForInput(50);  // the pause arrives
    const std::uint8_t byte = 0x75;
    ASSERT_TRUE(port.sendBytes(&byte, 1));
    for (int i = 0; i < 100 && server.data().empty(); ++i) port.waitForInput(10);
    ASSERT_EQ(server.data(), Bytes{0x75});
    EXPECT_GE(server.firstDataMs(), resumedAt.load());
}

// setDtr returns once the server answered; one that never answers has no
// modem lines, and is not asked again.
TEST(Rfc2217Port, ModemLinesWaitForTheServersAnswer) {
    std::atomic<int> controls{0};
    ScriptedServer slow([](int fd, const ComPortMessage& c) {
        if (c.code == comport::setControl && c.value == Bytes{comport::controlDtrOff}) ::usleep(200000);
        ScriptedServer::answer(fd, c);
    });
    Rfc2217Port port;
    openAndConfigure(port, slow.url());
    const double before = nowMs();
    port.setDtr(false);
    EXPECT_GE(nowMs() - before, 200.0);
    EXPECT_TRUE(port.modemLinesWork());

    ScriptedServer mute([&controls](int fd, const ComPortMessage& c) {
        if (c.code == comport::setControl && c.value[0] >= comport::controlDtrOn) {
            ++controls;
            return;
        }
        ScriptedServer::answer(fd, c);
    });
    Rfc2217Port other;
    openAndConfigure(other, mute.url());
    EXPECT_FALSE(other.modemLinesWork());
    other.setDtr(false);
    EXPECT_EQ(controls.load(), 1);
}

}  // namespace
