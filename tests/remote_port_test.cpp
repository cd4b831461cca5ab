// rfc2217:// ports: the real executable through a real ser2net on loopback in
// front of the emulated board, through a relay that delays every byte as a
// slow network does, and against fake servers for what ser2net never does.
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/rfc2217_codes.h"
#include "support/case_name.h"
#include "support/hex_text.h"
#include "support/modem_log.h"
#include "support/remote_port.h"
#include "support/tool_run.h"

namespace {

std::vector<std::uint8_t> imageOf(unsigned last, std::uint8_t (*byteAt)(unsigned)) {
    std::vector<std::uint8_t> image(((last - 0x8000) / 64 + 1) * 64, 0);
    for (unsigned a = 0x8000; a <= last; ++a) image[a - 0x8000] = byteAt(a);
    return image;
}

std::uint8_t pattern(unsigned a) {
    return patternByte(a);
}

// Mostly 0xFF, the byte that Telnet doubles: the reset vector's INT, then
// every byte but every eighth.
std::uint8_t mostlyIac(unsigned a) {
    if (a == 0x8000) return 0x82;
    return (a % 8 == 0) ? static_cast<std::uint8_t>(a & 0x7F) : 0xFF;
}

std::string hexOf(unsigned last, std::uint8_t (*byteAt)(unsigned)) {
    std::string text;
    for (unsigned a = 0x8000; a <= last; a += 16) {
        std::vector<std::uint8_t> bytes;
        for (unsigned b = a; b <= last && b < a + 16; ++b) bytes.push_back(byteAt(b));
        text += hexRecordLine(static_cast<std::uint16_t>(a), bytes) + "\n";
    }
    return text + ":00000001FF\n";
}

// The emulated board behind ser2net, its modem lines seen through the aid
// that ser2net has preloaded.
struct RemoteBoard {
    explicit RemoteBoard(const std::vector<std::string>& boardOptions = {}, Ser2netOptions serverOptions = {})
        : log(dir.path() + "/modem.log"), board(withLog(boardOptions, log)),
          server(board.port(), withAidLog(serverOptions, log)) {}
    static std::vector<std::string> withLog(std::vector<std::string> options, const std::string& log) {
        options.insert(options.end(), {"--modem-log", log});
        return options;
    }
    static Ser2netOptions withAidLog(Ser2netOptions options, const std::string& log) {
        options.modemLog = log;
        return options;
    }
    TempDir dir;
    std::string log;
    Emulator board;
    Ser2net server;
};

struct UploadCase {
    const char* what;
    std::vector<std::string> option;
    std::vector<std::string> board;
    bool nodelay;
    std::uint8_t (*byteAt)(unsigned);
    unsigned last;
    bool dtrMoves;
    bool rtsMoves;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.what; }

class RemoteUpload : public testing::TestWithParam<UploadCase> {};

// The program arrives whole; the reset moves only the lines of its mode, and
// the command byte waits at least 100 ms after the last edge.
TEST_P(RemoteUpload, WritesTheProgramThroughTheServer) {
    const UploadCase& c = GetParam();
    Ser2netOptions options;
    options.nodelay = c.nodelay;
    std::vector<std::string> boardOptions = c.board;
    boardOptions.insert(boardOptions.end(), {"--reset-line", c.dtrMoves && c.rtsMoves ? "rts" : c.dtrMoves ? "dtr" : "rts"});
    RemoteBoard remote(boardOptions, options);
    const std::string file = remote.dir.write("app.ihx", hexOf(c.last, c.byteAt));
    std::vector<std::string> args = c.option;
    args.insert(args.end(), {remote.server.url(), file, "notxbar"});
    const RunResult r = runTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stm8_corvex done"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(remote.board.flash(), imageOf(c.last, c.byteAt));
    const auto wire = remote.board.wire();
    ASSERT_FALSE(wire.empty());
    bool dtrFell = false;
    bool rtsFell = false;
    std::vector<ModemEvent> edges;
    const std::vector<ModemEvent> events = readModemLog(remote.log);
    ASSERT_FALSE(events.empty());
    // From the levels ser2net opened the device with.
    for (const ModemEvent& e : lineEdges(events, events.front().dtr, events.front().rts)) {
        if (e.ns >= wire.front().ns) break;
        if (!edges.empty()) {
            dtrFell = dtrFell || (edges.back().dtr && !e.dtr);
            rtsFell = rtsFell || (edges.back().rts && !e.rts);
        } else {
            dtrFell = dtrFell || (events.front().dtr && !e.dtr);
            rtsFell = rtsFell || (events.front().rts && !e.rts);
        }
        edges.push_back(e);
    }
    EXPECT_EQ(dtrFell, c.dtrMoves);
    EXPECT_EQ(rtsFell, c.rtsMoves);
    ASSERT_FALSE(edges.empty());
    EXPECT_GE(static_cast<double>(wire.front().ns - edges.back().ns) / 1e6, 100.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteUpload,
    testing::Values(UploadCase{"both lines", {}, {}, true, pattern, 0x80FF, true, true},
                    UploadCase{"DTR only", {"--reset=dtr"}, {}, true, pattern, 0x80FF, true, false},
                    UploadCase{"RTS only", {"--reset=rts"}, {}, true, pattern, 0x80FF, false, true},
                    UploadCase{"many 0xFF bytes", {}, {}, true, mostlyIac, 0x83FF, true, true},
                    UploadCase{"a server without nodelay", {}, {"--firmware-timing"}, false, pattern, 0x81FF, true,
                               true}),
    NameByWhat());

// The server's refusals and a board that goes away: exit 1 with the message,
// and nothing reaches the board.
TEST(RemoteRefusal, DeviceMissing) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    Ser2net server(dir.path() + "/no-such-device", {});
    const RunResult r = runTool({server.url(), file, "notxbar"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind("Error: " + server.url() + ": the server cannot open its serial device:\n"
                          "  \"Device open failure: ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("\n  Is the adapter plugged in on that machine"), std::string::npos) << r.out;
}

TEST(RemoteRefusal, PortInUse) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    RemoteBoard remote;
    // A console holds the port: a client connected first.
    const int console = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(remote.server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(console, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::usleep(200000);
    const RunResult r = runTool({remote.server.url(), file, "notxbar"});
    ::close(console);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Error: " + remote.server.url() + " is in use: the server said \"Port already in use\"\n"
                     "  Another client holds it (a console, another upload, labgrid's serial\n"
                     "  driver): close that connection, then try again.\n");
}

TEST(RemoteRefusal, BoardVanishesMidUpload) {
    RemoteBoard remote({"--vanish-after", "2"});
    const std::string file = remote.dir.write("app.ihx", hexProgram(0x8000, 0x81FF));
    const RunResult r = runTool({remote.server.url(), file, "notxbar"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Error: lost the connection to " + remote.server.url()), std::string::npos) << r.out;
    EXPECT_LT(r.seconds, 5.0);
}

// Without the aid ser2net leaves every DTR and RTS request unanswered, as it
// does on a pseudo-terminal: one named line is an error, nothing sent.
TEST(RemoteRefusal, ServerWithoutModemLines) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    Emulator board({"--uploads", "0"});
    Ser2netOptions options;
    options.modemAid = false;
    Ser2net server(board.port(), options);
    const RunResult r = runTool({"--reset=dtr", server.url(), file, "notxbar"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Error: the server behind " + server.url() + " cannot move DTR or RTS\n"
                     "  With --reset=dtr the board would not be restarted. Give the server a\n"
                     "  serial adapter with modem lines, or use --reset=manual and press the\n"
                     "  board's reset button when asked.\n");
    EXPECT_TRUE(board.wire().empty());
    // Both lines: the warning of a port without them, and the run goes on.
    const RunResult both = runTool({server.url(), file, "notxbar"});
    EXPECT_NE(both.err.find(noModemLinesWarning(server.url())), std::string::npos) << both.out << both.err;
}

// Servers that are not ser2net: a clear error within the bounds, never a hang.
struct FakeCase {
    const char* what;
    FakeServer::Serve serve;
    std::string firstLine;
    double mostSeconds;
    bool remoteMessage;  // one of this port's own messages, which fit 80 columns
};

void PrintTo(const FakeCase& c, std::ostream* os) { *os << c.what; }

void sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads and drops what the client sends, for up to ms.
void readFor(int fd, int ms, const std::atomic<bool>& stopping) {
    for (int waited = 0; waited < ms && !stopping; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char buffer[512];
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
    }
}

const std::vector<std::uint8_t> agree = {telnet::iac, telnet::doOption, telnet::optionComPort,
                                         telnet::iac, telnet::will, telnet::optionBinary};

// Agrees on COM-PORT-OPTION and answers every command with its code + 100 and
// the value asked for, except the codes in `silentOn`.
void answering(int fd, const std::atomic<bool>& stopping, bool flood) {
    sendAll(fd, agree);
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> noise(512, 0x55);
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, flood ? 0 : 10) > 0) {
            std::uint8_t buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            in.insert(in.end(), buffer, buffer + n);
        }
        // IAC SB 44 code value... IAC SE: answered with code + 100.
        for (std::size_t i = 0; i + 3 < in.size(); ++i) {
            if (in[i] != telnet::iac || in[i + 1] != telnet::sb || in[i + 2] != telnet::optionComPort) continue;
            std::size_t end = i + 3;
            while (end + 1 < in.size() && !(in[end] == telnet::iac && in[end + 1] == telnet::se)) ++end;
            if (end + 1 >= in.size()) break;
            std::vector<std::uint8_t> answer(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(end) + 2);
            answer[3] = static_cast<std::uint8_t>(answer[3] + comport::serverOffset);
            sendAll(fd, answer);
            in.erase(in.begin(), in.begin() + static_cast<long>(end) + 2);
            i = static_cast<std::size_t>(-1);
        }
        if (flood) sendAll(fd, noise);
    }
}

class RemoteFake : public testing::TestWithParam<FakeCase> {};

TEST_P(RemoteFake, EndsWithAClearError) {
    const FakeCase& c = GetParam();
    FakeServer server(c.serve);
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    const RunResult r = runTool({server.url(), file, "notxbar"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), replaceAll(c.firstLine, "<port>", server.url()));
    EXPECT_LT(r.seconds, c.mostSeconds);
    for (std::size_t start = 0, end = 0; c.remoteMessage && start < r.out.size(); start = end + 1) {
        end = r.out.find('\n', start);
        EXPECT_LE(end - start, 80u) << r.out.substr(start, end - start);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RemoteFake,
    testing::Values(
        FakeCase{"a plain TCP accepter", [](int fd, const std::atomic<bool>& s) { readFor(fd, 5000, s); },
                 "Error: <port> does not speak RFC 2217 (no COM-PORT-OPTION)", 5.0, true},
        FakeCase{"a server that sends garbage",
                 [](int fd, const std::atomic<bool>& s) {
                     std::vector<std::uint8_t> garbage(256);
                     for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
                     for (int i = 0; i < 1000 && !s; ++i) {
                         sendAll(fd, garbage);
                         readFor(fd, 10, s);
                     }
                 },
                 "Error: <port> does not speak RFC 2217 (no COM-PORT-OPTION)", 5.0, true},
        FakeCase{"a server that refuses the option",
                 [](int fd, const std::atomic<bool>& s) {
                     sendAll(fd, {telnet::iac, telnet::dont, telnet::optionComPort});
                     readFor(fd, 5000, s);
                 },
                 "Error: <port> does not speak RFC 2217 (no COM-PORT-OPTION)", 2.0, true},
        FakeCase{"a server that never answers",
                 [](int fd, const std::atomic<bool>& s) {
                     sendAll(fd, agree);
                     readFor(fd, 10000, s);
                 },
                 "Error: <port>: the speed setting was not answered", 8.0, true},
        FakeCase{"a server that floods",
                 [](int fd, const std::atomic<bool>& s) { answering(fd, s, true); },
                 "Error: the board on <port> kept sending for 2 s without a pause", 10.0, false},
        FakeCase{"a server that closes at once", [](int, const std::atomic<bool>&) {},
                 "Error: <port>: the server closed the connection", 2.0, true}),
    NameByWhat());

TEST(RemoteUnreachable, NothingListening) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(freeTcpPort());
    const RunResult r = runTool({url, file, "notxbar"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Error: cannot connect to " + url + ": nothing listens there\n"
                     "  Is the server (ser2net) running on that machine, and is this the port\n"
                     "  of its connection (accepter: telnet(rfc2217),tcp,PORT)?\n");
}

// A slow network: 25 ms each way, give or take 5 ms, between the tool and
// ser2net. The board speaks version 2 of our conversation and takes its
// time as a chip does.
TEST(RemoteSlowNetwork, UploadCompletesAndTheProbeReportsTheRoundTrip) {
    RemoteBoard remote({"--firmware-timing", "--reset-line", "rts", "--uploads", "0", "--listen-window-ms", "1000"});
    DelayRelay relay(remote.server.port(), 25, 5);
    const std::string file = remote.dir.write("app.ihx", hexProgram(0x8000, 0x83FF));
    RunOptions patient;
    patient.timeoutSeconds = 60;
    const RunResult r = runTool({relay.url(), file, "notxbar"}, {}, patient);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(remote.board.flash(), imageOf(0x83FF, pattern));

    const RunResult probe = runTool({"--probe", relay.url()}, {}, patient);
    const std::size_t at = probe.out.find(" Round trip:    ");
    ASSERT_NE(at, std::string::npos) << probe.out;
    const int ms = std::atoi(probe.out.c_str() + at + std::strlen(" Round trip:    "));
    EXPECT_GE(ms, 40) << probe.out;
    EXPECT_LE(ms, 150) << probe.out;
    EXPECT_NE(probe.out.find(" Reset on RTS:"), std::string::npos) << probe.out;
}

}  // namespace
