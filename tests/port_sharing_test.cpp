// One port, one user: a second upload is refused before it touches the
// board, a program that had the port first is named, and the driver's
// latency setting comes back as it was. The real executable, as a process.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "support/case_name.h"
#include "support/hex_text.h"
#include "support/modem_log.h"
#include "support/tool_run.h"

namespace {

std::vector<std::uint8_t> expectedFlash(unsigned first, unsigned last) {
    std::vector<std::uint8_t> image(((last - 0x8000) / 64 + 1) * 64, 0);
    for (unsigned a = first; a <= last; ++a) image[a - 0x8000] = patternByte(a);
    return image;
}

TEST(BusyPort, ASecondUploadEndsAtOnceAndTheFirstCompletes) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x87FF));
    const std::string log = dir.path() + "/second.log";
    Emulator board({"--ack-delay-ms", "5"});
    Child first({CORVEX_EXE, board.port(), file, "notxbar"}, RunOptions{});
    // The first run holds the port from its start; give it a moment to open it.
    ::usleep(300000);
    const RunResult second = runTool({board.port(), file, "notxbar"}, log);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_LT(second.seconds, 1.0);
    EXPECT_EQ(second.out, "Error: port " + board.port() + " is busy: another program has it open\n"
                          "  It is open in stm8_corvex (pid " + std::to_string(first.pid()) + ").\n");
    // Not a line touched, not a byte sent.
    EXPECT_TRUE(readModemLog(log).empty());

    const RunResult r = first.wait();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(board.flash(), expectedFlash(0x8000, 0x87FF));
    EXPECT_EQ(board.wire().size(), wireSizeOfOurs(32)) << "the second run sent something";
    EXPECT_EQ(board.waitExit(5000), 0);
}

TEST(BusyPort, AsAnotherUserTheTerminalsExclusiveModeRefusesIt) {
    // Root is not held back by the terminal's exclusive mode, only by the
    // lock; a user is refused by the open itself.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x83FF));
    Emulator board({"--ack-delay-ms", "5"});
    ASSERT_EQ(::chmod(board.port().c_str(), 0666), 0);
    Child first({CORVEX_EXE, board.port(), file, "notxbar"}, RunOptions{});
    ::usleep(300000);
    RunOptions asNobody;
    asNobody.asUser = "nobody";
    const RunResult second = runTool({board.port(), file, "notxbar"}, {}, asNobody);
    EXPECT_EQ(second.exitCode, 1);
    // nobody may not look into root's processes: the holder stays unnamed.
    EXPECT_EQ(second.out, "Error: port " + board.port() + " is busy: another program has it open\n");
    EXPECT_EQ(first.wait().exitCode, 0);
    EXPECT_EQ(board.flash(), expectedFlash(0x8000, 0x83FF));
}

// `flock PORT stm8_corvex PORT app.ihx`, the usual way to keep uploads to
// one board apart, holds the lock for the tool: that is no busy port. Any
// other holder of the lock still is.
struct WrapperCase {
    const char* what;
    std::string command;  // $0 is the tool, $1 the port, $2 the file
};

void PrintTo(const WrapperCase& c, std::ostream* os) { *os << c.what; }

class WrapperLock : public testing::TestWithParam<WrapperCase> {};

TEST_P(WrapperLock, IsTheToolsOwn) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    Emulator board;
    const RunResult r = runProcess({"/bin/bash", "-c", GetParam().command, CORVEX_EXE, board.port(), file});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(board.flash(), expectedFlash(0x8000, 0x80FF));
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, WrapperLock,
    testing::Values(WrapperCase{"flock, the descriptor inherited", "flock \"$1\" \"$0\" \"$1\" \"$2\" notxbar"},
                    WrapperCase{"flock -o, the lock held by the parent", "flock -o \"$1\" \"$0\" \"$1\" \"$2\" notxbar"},
                    WrapperCase{"a subshell's descriptor 9", "( flock 9 && \"$0\" \"$1\" \"$2\" notxbar ) 9>\"$1\""}),
    NameByWhat());

TEST(WrapperLock, AnotherHolderOfTheLockIsStillRefused) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    const std::string log = dir.path() + "/modem.log";
    Emulator board;
    Child other({"/usr/bin/flock", board.port(), "sleep", "3"}, RunOptions{});
    for (int i = 0; i < 200 && readFile("/proc/locks").find("FLOCK") == std::string::npos; ++i) ::usleep(10000);
    ::usleep(100000);
    const RunResult r = runTool({board.port(), file, "notxbar"}, log);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind("Error: port " + board.port() + " is busy", 0), 0u) << r.out;
    EXPECT_TRUE(readModemLog(log).empty());
    ::kill(other.pid(), SIGTERM);
}

// A program that has the device open (a terminal left running) and does not
// read: named before the banner, and again under the error it may cause.
class OtherHolder : public testing::Test {
protected:
    void hold(const std::string& port) {
        holder_ = std::make_unique<Child>(
            std::vector<std::string>{"/bin/bash", "-c", "exec 3<>\"$0\"; exec sleep 30", port}, RunOptions{});
        // Until its descriptor is there.
        for (int i = 0; i < 200; ++i) {
            if (readFile("/proc/" + std::to_string(holder_->pid()) + "/comm") == "sleep\n") break;
            ::usleep(10000);
        }
    }
    std::string warning(const std::string& port) const {
        return " Warning: " + port + " is also open in sleep (pid " + std::to_string(holder_->pid()) + ")\n" +
               "  It may take the bootloader's answers: close it.\n";
    }
    std::unique_ptr<Child> holder_;
};

TEST_F(OtherHolder, IsNamedBeforeTheBannerAndTheUploadGoesOn) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    Emulator board;
    hold(board.port());
    const RunResult r = runTool({board.port(), file, "notxbar"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.rfind(warning(board.port()) + "corvex_stm8 v0.1\n", 0), 0u) << r.out;
    EXPECT_EQ(board.flash(), expectedFlash(0x8000, 0x80FF));
}

TEST_F(OtherHolder, IsNamedAgainUnderTheErrorsItMayCause) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    // Under the message, before what the board holds.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--no-answer"}, "  Nothing was written: the board keeps its old program.\n"},
        {{"--stop-acking-after", "1"},
         "  The board may have erased its old program; it then waits in its\n"
         "  bootloader for the next upload.\n"}};
    for (const auto& [boardOptions, holds] : cases) {
        Emulator board(boardOptions);
        hold(board.port());
        const RunResult r = runTool({board.port(), file, "notxbar"});
        EXPECT_EQ(r.exitCode, 1);
        const std::string hint = warning(board.port());
        EXPECT_EQ(r.out.rfind(hint, 0), 0u) << r.out;
        const std::string end = hint + holds;
        ASSERT_GE(r.out.size(), end.size());
        EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
        holder_.reset();
    }
}

TEST(RacingReader, TakingTheAnswersEndsTheRunWithinItsBoundNotNever) {
    // A program that had the port first and reads it (cat, a terminal) takes
    // the bootloader's answers between the tool's poll and its read. The tool
    // must not hang in that read: it ends with a missing answer, in time.
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    Emulator board;
    Child reader({"/bin/bash", "-c", "exec cat <\"$0\" >/dev/null", board.port()}, RunOptions{});
    for (int i = 0; i < 200 && readFile("/proc/" + std::to_string(reader.pid()) + "/comm") != "cat\n"; ++i) {
        ::usleep(10000);
    }
    const RunResult r = runTool({board.port(), file, "notxbar"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_LT(r.seconds, 8.0);
    const std::string warning = " Warning: " + board.port() + " is also open in cat (pid " +
                                std::to_string(reader.pid()) + ")\n  It may take the bootloader's answers: close it.\n";
    EXPECT_EQ(r.out.rfind(warning, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Error: "), std::string::npos) << r.out;
}

// The driver's low-latency flag, on an adapter the modem-line aid plays.
class LowLatency : public testing::Test {
protected:
    std::vector<ModemEvent> serialEvents() const {
        std::vector<ModemEvent> events;
        for (const ModemEvent& e : readModemLog(log)) {
            if (e.kind == "SERIAL" || e.kind == "CLOSE") events.push_back(e);
        }
        return events;
    }
    RunOptions driver(const char* flags) const {
        RunOptions options;
        if (flags != nullptr) options.env = {std::string("MODEM_AID_SERIAL=") + flags};
        return options;
    }
    TempDir dir;
    std::string log = dir.path() + "/modem.log";
    std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
};

TEST_F(LowLatency, IsAskedForAndGivenBackOnEveryEnd) {
    struct End {
        const char* what;
        std::vector<std::string> board;
        int exitCode;
    };
    for (const End& end : {End{"success", {}, 0}, End{"no answer", {"--no-answer"}, 1},
                           End{"block not acknowledged", {"--stop-acking-after", "1"}, 1}}) {
        SCOPED_TRACE(end.what);
        ::unlink(log.c_str());
        Emulator board(end.board);
        const RunResult r = runTool({board.port(), file, "notxbar"}, log, driver("0"));
        EXPECT_EQ(r.exitCode, end.exitCode) << r.out;
        const std::vector<ModemEvent> e = serialEvents();
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[0].kind, "SERIAL");
        EXPECT_EQ(e[0].extra, 1);  // on while the run holds the port
        EXPECT_EQ(e[1].kind, "SERIAL");
        EXPECT_EQ(e[1].extra, 0);  // off again before the close
        EXPECT_EQ(e[2].kind, "CLOSE");
    }
}

TEST_F(LowLatency, IsGivenBackWhenASignalEndsTheRun) {
    Emulator board({"--ack-delay-ms", "20"});
    RunOptions options = driver("0");
    options.env.insert(options.env.end(), {std::string("LD_PRELOAD=") + MODEM_AID_LIB, preloadAsanOptions(),
                                           "MODEM_AID_LOG=" + log});
    Child tool({CORVEX_EXE, board.port(), file, "notxbar"}, options);
    ASSERT_TRUE(tool.waitForOutput(" please wait...", 5000));
    ::kill(tool.pid(), SIGINT);
    EXPECT_EQ(tool.wait().signal, SIGINT);
    const std::vector<ModemEvent> e = serialEvents();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].extra, 1);
    EXPECT_EQ(e[1].extra, 0);
    EXPECT_EQ(e[2].kind, "CLOSE");
}

TEST_F(LowLatency, AFlagAlreadySetOrADriverWithoutItIsLeftAlone) {
    constexpr const char* alreadyLowLatency = "8192";  // ASYNC_LOW_LATENCY
    for (const char* flags : {alreadyLowLatency, static_cast<const char*>(nullptr)}) {
        ::unlink(log.c_str());
        Emulator board;
        const RunResult r = runTool({board.port(), file, "notxbar"}, log, driver(flags));
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out.find("atency"), std::string::npos) << "nothing to say about it";
        const std::vector<ModemEvent> e = serialEvents();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].kind, "CLOSE");
    }
}

}  // namespace
