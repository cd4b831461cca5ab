// The real stm8_corvex against our bootloader in the simulator where a user
// meets trouble: a slow way back from the board (a Bluetooth link, a network
// bridge), a board whose reset line is not wired while its program talks,
// and the probe on a board that holds a program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "firmware/firmware_images.h"
#include "firmware/sim_board.h"
#include "support/tool_run.h"

using namespace firmware;

namespace {

// A link between the tool and the board whose way back is slow: what the
// board sends reaches the tool `delay` later; the way there is direct.
class SlowLink {
public:
    SlowLink(const std::string& boardPort, std::chrono::milliseconds delay) : delay_(delay) {
        toolSide_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (toolSide_ < 0 || ::grantpt(toolSide_) != 0 || ::unlockpt(toolSide_) != 0) throw std::runtime_error("pty");
        port_ = ::ptsname(toolSide_);
        boardSide_ = ::open(boardPort.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        termios raw{};
        if (boardSide_ < 0 || ::tcgetattr(boardSide_, &raw) != 0) throw std::runtime_error("board side");
        ::cfmakeraw(&raw);
        ::tcsetattr(boardSide_, TCSANOW, &raw);
        ::fcntl(toolSide_, F_SETFL, ::fcntl(toolSide_, F_GETFL) | O_NONBLOCK);
        pump_ = std::thread([this] { run(); });
    }
    ~SlowLink() {
        stop_ = true;
        pump_.join();
        ::close(toolSide_);
        ::close(boardSide_);
    }
    const std::string& port() const { return port_; }

private:
    using Clock = std::chrono::steady_clock;
    void run() {
        std::deque<std::pair<Clock::time_point, std::uint8_t>> back;
        std::uint8_t buffer[512];
        while (!stop_) {
            pollfd p[2] = {{toolSide_, POLLIN, 0}, {boardSide_, POLLIN, 0}};
            ::poll(p, 2, 1);
            ssize_t n = ::read(toolSide_, buffer, sizeof buffer);
            if (n > 0) [[maybe_unused]] const ssize_t ignored = ::write(boardSide_, buffer, static_cast<std::size_t>(n));
            n = ::read(boardSide_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) back.emplace_back(Clock::now() + delay_, buffer[i]);
            while (!back.empty() && back.front().first <= Clock::now()) {
                [[maybe_unused]] const ssize_t ignored = ::write(toolSide_, &back.front().second, 1);
                back.pop_front();
            }
        }
    }
    std::chrono::milliseconds delay_;
    int toolSide_ = -1;
    int boardSide_ = -1;
    std::string port_;
    std::thread pump_;
    std::atomic<bool> stop_{false};
};

struct ToolRun {
    RunResult result;
    std::string log;
};

// The tool with the given arguments (<port> for the port it is to use),
// its DTR/RTS edges reaching the board as `wiring` says, or not at all.
ToolRun runAgainst(SimBoard& board, const std::string& port, std::vector<std::string> args, const Wiring* wiring) {
    ToolRun run;
    run.log = board.folder() + "/modem.log";
    if (wiring != nullptr) board.wire(run.log, *wiring);
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + MODEM_AID_LIB, preloadAsanOptions(), "MODEM_AID_LOG=" + run.log};
    options.stdoutFile = board.folder() + "/tool.out";
    options.timeoutSeconds = 120;
    for (std::string& a : args) a = replaceAll(a, "<port>", port);
    args.insert(args.begin(), CORVEX_EXE);
    Child tool(args, options);
    EXPECT_TRUE(board.runUntil([&] { return tool.hasExited(); }, 110)) << "the tool did not end";
    run.result = tool.wait();
    run.result.out = readFile(options.stdoutFile);
    return run;
}

// The stored program as the board holds it: uart_hello's blocks and the
// entry word. Short: reading the flash stands the simulated chip still, and
// the tool that comes next must not meet a board running behind.
std::vector<std::uint8_t> storedProgramOf(SimBoard& board, const SparseImage& program) {
    const std::size_t blocks = (sentBytes(program).size() + 63) / 64;
    std::vector<std::uint8_t> bytes = board.read(applicationFirst, applicationFirst + static_cast<std::uint32_t>(64 * blocks - 1));
    const std::vector<std::uint8_t> entry = board.read(entryWord, flashLast);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    return bytes;
}

// The signature, and every later answer, reach the tool 40 ms late: long
// after the handshake's receives. It is still recognised, no block goes out
// before its predecessor was answered, and the flash ends right.
TEST(ToolOverASlowLink, StillSpeaksVersion2AndWritesTheFlashRight) {
    TempDir folder;
    const SparseImage hello = readHexFile(HELLO_IMAGE).bytes;
    SimBoard board({BOOTLOADER_V2_IMAGE});
    ASSERT_TRUE(board.runFor(0.02));
    SlowLink link(board.port(), std::chrono::milliseconds(40));
    const Wiring dtr{false, true};
    const ToolRun run = runAgainst(board, link.port(), {"<port>", HELLO_IMAGE, "notxbar"}, &dtr);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find(" Verified: "), std::string::npos) << run.result.out;
    for (const FlashViolation& f : board.flashViolations()) ADD_FAILURE() << flashRuleText(f.rule) << "\n" << f.where;
    const std::vector<std::uint8_t> flash = board.read(applicationFirst, flashLast);
    const std::vector<std::uint8_t> sent = sentBytes(hello);
    for (std::size_t i = 4; i < sent.size(); ++i) ASSERT_EQ(flash[i], sent[i]) << "at 0x" << std::hex << 0x8000 + i;
    const SparseImage stored = storedApplication(hello);
    for (std::uint32_t a = entryWord; a <= flashLast; ++a) EXPECT_EQ(flash[a - applicationFirst], stored.at(a));
    const double end = board.simSeconds();
    EXPECT_TRUE(board.runUntil([&] { return saysHello(board, end); }, 10)) << "the new program does not run";
}

// The project's own uart_hello runs and the reset line is not wired: its
// greeting answers every step. The run fails and says why; the flash,
// stored program included, stays as it was.
TEST(ToolAgainstARunningProgram, FailsClearlyWhenTheResetIsNotWired) {
    TempDir folder;
    const SparseImage hello = readHexFile(HELLO_IMAGE).bytes;
    SimBoard board({BOOTLOADER_V2_IMAGE, writeHex(folder.path(), "stored.ihx", storedApplication(hello))});
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, 0); }, 10)) << "the program does not run";
    const std::vector<std::uint8_t> before = storedProgramOf(board, hello);
    const ToolRun run = runAgainst(board, board.port(), {"<port>", HELLO_IMAGE, "notxbar"}, nullptr);
    EXPECT_EQ(run.result.exitCode, 1) << run.result.out;
    EXPECT_NE(run.result.out.find("Error: the board on " + board.port() + " talks like a running program, not a "
                                  "bootloader\n  Did the reset restart it?"),
              std::string::npos)
        << run.result.out;
    EXPECT_EQ(storedProgramOf(board, hello), before);
}

// The probe on a board with RTS wired and a program stored: the line brings
// our bootloader, which names itself and the program, and the program stays
// as it was, running again after the bootloader's wait. The adapter inverts
// RTS, so opening the port does not restart the chip, and only RTS is
// tried: uart_hello never switches its receiver on, and the simulator, unlike
// the chip, keeps a byte sent to it then for the bootloader after the next
// reset. The emulated board's tests cover both lines and a bootloader that
// answers before any restart.
TEST(ProbeOnTheSimulatedBoard, FindsTheLineAndLeavesTheProgram) {
    TempDir folder;
    const SparseImage hello = readHexFile(HELLO_IMAGE).bytes;
    SimBoard board({BOOTLOADER_V2_IMAGE, writeHex(folder.path(), "stored.ihx", storedApplication(hello))});
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, 0); }, 10)) << "the program does not run";
    const std::vector<std::uint8_t> before = storedProgramOf(board, hello);
    const Wiring rts{true, false};
    const ToolRun run = runAgainst(board, board.port(), {"--reset=rts", "--probe", "<port>"}, &rts);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.out;
    const std::string& out = run.result.out;
    EXPECT_NE(out.find(" Reset on RTS:  a bootloader answers\n"), std::string::npos) << out;
    const std::size_t blocks = (sentBytes(hello).size() + 63) / 64;
    EXPECT_NE(out.find(" Bootloader:    stm8_corvex's own, version 2; it holds a program of " +
                       std::to_string(blocks * 64) + " bytes\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" Result:        a bootloader answers after a reset on RTS.\n"), std::string::npos) << out;
    EXPECT_EQ(storedProgramOf(board, hello), before);
    const double end = board.simSeconds();
    EXPECT_TRUE(board.runUntil([&] { return saysHello(board, end); }, 10)) << "the program does not run again";
}

}  // namespace
