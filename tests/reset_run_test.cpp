// How the board is restarted: the pulse on both lines or one, the pause
// before the command byte, and the reset button. The real executable against
// the emulated board, its lines watched through the modem-line aid.
#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/hex_text.h"
#include "support/modem_log.h"
#include "support/tool_run.h"

namespace {

std::vector<std::uint8_t> patternImage(unsigned last) {
    std::vector<std::uint8_t> image(((last - 0x8000) / 64 + 1) * 64, 0);
    for (unsigned a = 0x8000; a <= last; ++a) image[a - 0x8000] = patternByte(a);
    return image;
}

struct PulseCase {
    const char* what;
    std::vector<std::string> option;
    bool dtr;  // which lines the pulse uses
    bool rts;
    const char* wired;  // the line that reaches NRST on the emulated board
};

void PrintTo(const PulseCase& c, std::ostream* os) { *os << c.what; }

class ResetPulse : public testing::TestWithParam<PulseCase> {};

// The command byte waits after the pulse's last edge until the chip is out
// of reset: with RTS on NRST through the capacitor, the last edge is the one
// that restarts it.
TEST_P(ResetPulse, UsesItsLinesAndWaitsForTheChipBeforeTheCommandByte) {
    const PulseCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    const std::string log = dir.path() + "/modem.log";
    Emulator board({"--modem-log", log, "--reset-line", c.wired});
    std::vector<std::string> args = c.option;
    args.insert(args.end(), {board.port(), file, "notxbar"});
    const RunResult r = runTool(args, log);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(board.flash(), patternImage(0x80FF));
    const auto wire = board.wire();
    ASSERT_FALSE(wire.empty());
    std::vector<ModemEvent> before;
    for (const ModemEvent& e : lineEdges(readModemLog(log), false, false)) {
        if (e.ns < wire.front().ns) before.push_back(e);
    }
    // The open (RTS on, DTR on), then two edges per pulsed line.
    ASSERT_EQ(before.size(), 2u + (c.dtr ? 2u : 0u) + (c.rts ? 2u : 0u));
    for (std::size_t i = 2; i + 1 < before.size(); i += 2) {
        const bool dtrMoved = before[i].dtr != before[i - 1].dtr;
        EXPECT_EQ(dtrMoved, c.dtr && i == 2) << "edge " << i;
        EXPECT_GE(msBetween(before[i], before[i + 1]), 150.0);
    }
    const double pauseMs = static_cast<double>(wire.front().ns - before.back().ns) / 1e6;
    EXPECT_GE(pauseMs, 100.0);
    EXPECT_LT(pauseMs, 400.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ResetPulse,
                         testing::Values(PulseCase{"both lines", {}, true, true, "rts"},
                                         PulseCase{"both lines named", {"--reset=both"}, true, true, "dtr"},
                                         PulseCase{"DTR only", {"--reset=dtr"}, true, false, "dtr"},
                                         PulseCase{"RTS only", {"--reset=rts"}, false, true, "rts"}),
                         NameByWhat());

const std::string pressNow = "Press the board's reset button now (10 s)...\n";

// An adapter without DTR and RTS: the user presses the button while the
// command byte goes out every 100 ms; no line moves.
TEST(ResetButton, TheUploadStartsWhenTheButtonIsPressed) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    const std::string log = dir.path() + "/modem.log";
    struct Case {
        const char* what;
        std::vector<std::string> board;
        std::string end;
    };
    for (const Case& c : {Case{"ours, version 2 starts the program itself", {}, " stm8_corvex done, thank you\n"},
                          Case{"version 1 needs the button again", {"--firmware-version", "1"},
                               " Press reset to start the new program\n stm8_corvex done, thank you\n"},
                          Case{"a program printing until the button", {"--app-chatter"}, " stm8_corvex done, thank you\n"}}) {
        SCOPED_TRACE(c.what);
        ::unlink(log.c_str());
        std::vector<std::string> options = {"--modem-log", log, "--reset-line", "none", "--button-after-ms", "1500"};
        options.insert(options.end(), c.board.begin(), c.board.end());
        Emulator board(options);
        const RunResult r = runTool({"--reset=manual", board.port(), file, "notxbar"}, log);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out.rfind(pressNow + "corvex_stm8 v0.1\n", 0), 0u) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.end.size()), c.end) << r.out;
        EXPECT_EQ(board.flash(), patternImage(0x80FF));
        EXPECT_EQ(r.err, "");
        // The open and the release, nothing between.
        EXPECT_EQ(lineEdges(readModemLog(log), false, false).size(), 4u);
    }
}

TEST(ResetButton, NotPressedEndsAfterTenSeconds) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    Emulator board({"--button-after-ms", "60000"});
    const RunResult r = runTool({"--reset=manual", board.port(), file, "notxbar"}, dir.path() + "/modem.log");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, pressNow + "Error: no answer from the bootloader on " + board.port() + " within 10 s\n" +
                         "  Press the board's reset button while the tool waits. Is the board connected to\n"
                         "  this port (TXD to RX, RXD to TX, GND) and its bootloader installed?\n" +
                         "  Nothing was written: the board keeps its old program.\n");
    EXPECT_GT(r.seconds, 9.5);
    EXPECT_LT(r.seconds, 12.0);
    EXPECT_TRUE(board.flash().empty());
}

// An answer that comes late may belong to an earlier command byte, which the
// bootloader then took for its first head byte: the run ends before a head
// byte is sent, so nothing is written.
TEST(ResetButton, ALateAnswerEndsTheRunBeforeAnythingIsWritten) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    Emulator board({"--button-after-ms", "500", "--answer-latency-us", "75000"});
    const RunResult r = runTool({"--reset=manual", board.port(), file, "notxbar"}, dir.path() + "/modem.log");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, pressNow + "Error: the bootloader on " + board.port() + " answered late (after more than 50 ms)\n" +
                         "  With the reset button the answer must come at once: use the adapter directly\n"
                         "  (no bridge or hub in between), or wire DTR or RTS to NRST.\n"
                         "  Nothing was written: the board keeps its old program.\n");
    for (const auto& b : board.wire()) EXPECT_EQ(b.value, 0x75);
}

// A pseudo-terminal, or a bridge, has no DTR or RTS: said once, before the
// handshake, and the upload goes on (the board here listens already).
TEST(NoModemLines, AreSaidOnceOnStandardError) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    Emulator board;
    const RunResult r = runTool({board.port(), file, "notxbar"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err, noModemLinesWarning(board.port()));
}

}  // namespace
