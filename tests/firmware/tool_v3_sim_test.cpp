// The real stm8_corvex, as a separate process, against the simulated chip
// running version 3 of the bootloader: the resident loader takes the tool's
// stage into RAM and the stage writes the flash. The tool runs under the
// modem-line aid (its DTR/RTS edges reset the chip as the board's wiring
// says) and the time aid (its monotonic clock, every reading and every wait,
// is the simulated chip's time: the simulator runs the stage's 16 MHz about
// 13 times slower than real time, and the tool's bounds are meant for a
// real chip). The chip runs as fast as the machine allows.
//
// After each run the flash is compared byte for byte, the flash observer
// must have seen no rule broken, and its counts of block and word
// operations say what was written.
#include <gtest/gtest.h>

#include <cstdio>

#include "firmware/firmware_images.h"
#include "firmware/sim_board.h"
#include "support/tool_run.h"

using namespace firmware;

namespace {

struct ToolRun {
    RunResult result;
    double simSeconds = 0;   // the chip's time from the tool's start to its end
    long blockOperations = 0;  // the observer's counts during the run
    long wordOperations = 0;
};

SimBoard::Options underTheTimeAid() {
    SimBoard::Options options;
    options.paced = false;
    options.speedFromPort = true;
    options.siliconUart = true;
    options.endOfProgramming = true;
    return options;
}

// The tool with `args` (<port> for the board's port), its edges reaching
// NRST as `wiring` says, or not at all.
ToolRun runTool(SimBoard& board, std::vector<std::string> args, const Wiring* wiring) {
    const std::string log = board.folder() + "/modem.log";
    if (wiring != nullptr) board.wire(log, *wiring);
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + MODEM_AID_LIB + ":" + SIM_TIME_AID, preloadAsanOptions(),
                   "MODEM_AID_LOG=" + log, std::string(SIM_TIME_FILE_VARIABLE) + "=" + board.timeFile()};
    // The bar's output is large; a file never fills up while the board runs.
    options.stdoutFile = board.folder() + "/tool.out";
    options.timeoutSeconds = 240;
    for (std::string& a : args) a = replaceAll(a, "<port>", board.port());
    args.insert(args.begin(), CORVEX_EXE);
    ToolRun run;
    const long blocksBefore = board.blockOperations();
    const long wordsBefore = board.wordOperations();
    const double from = board.simSeconds();
    Child tool(args, options);
    EXPECT_TRUE(board.runUntil([&] { return tool.hasExited(); }, 230)) << "the tool did not end";
    run.result = tool.wait();
    run.result.out = readFile(options.stdoutFile);
    // The tool leaves the adapter at its last speed (250,000 after a fast
    // upload); the program's greeting is read at the line's 57,600.
    board.listenAt(57600);
    run.simSeconds = board.simSeconds() - from;
    run.blockOperations = board.blockOperations() - blocksBefore;
    run.wordOperations = board.wordOperations() - wordsBefore;
    std::printf("stm8_corvex %s: %.1f s of the chip's time, %.1f s of wall time; exit %d\n",
                args.size() > 1 ? args[1].c_str() : "", run.simSeconds, run.result.seconds, run.result.exitCode);
    return run;
}

void expectObserverSilent(SimBoard& board) {
    for (const FlashViolation& f : board.flashViolations()) {
        ADD_FAILURE() << "flash rule broken: " << flashRuleText(f.rule) << "\n" << f.where;
    }
}

// The whole flash after an upload of `application`: the resident's vector
// and code as built, the application's blocks behind the vector (0 to the
// end of its last block), erased flash after them (no chip here held a
// longer program), and the entry word.
void expectStored(SimBoard& board, const SparseImage& application) {
    const SparseImage resident = readHexFile(RESIDENT_IMAGE).bytes;
    const SparseImage stored = storedApplication(application);
    const std::vector<std::uint8_t> sent = sentBytes(application);
    const std::size_t blocksEnd = (sent.size() + 63) / 64 * 64;
    const std::vector<std::uint8_t> flash = board.read(applicationFirst, flashLast);
    for (std::uint32_t a = applicationFirst; a <= flashLast; ++a) {
        const std::size_t i = a - applicationFirst;
        const auto own = resident.find(a);
        std::uint8_t expected = 0x00;
        if (a < applicationFirst + 4) {
            expected = own->second;
        } else if (i < sent.size()) {
            expected = sent[i];
        } else if (i < blocksEnd) {
            expected = 0x00;
        } else if (a >= entryWord) {
            expected = stored.at(a);
        } else if (own != resident.end()) {
            expected = own->second;
        }
        ASSERT_EQ(flash[i], expected) << "at 0x" << std::hex << a;
    }
}

// The 4-byte words of block 0 after the chip's vector (0x8004..0x803F)
// that `image` holds and `flash` (0x8000 on) does not: the stage writes
// block 0 word by word, only those that differ.
long block0WordsThatDiffer(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& flash) {
    long words = 0;
    for (std::size_t at = 4; at < 64; at += 4) {
        bool same = true;
        for (std::size_t i = at; i < at + 4; ++i) {
            const std::uint8_t want = i < image.size() ? image[i] : 0x00;
            same = same && flash[i] == want;
        }
        words += same ? 0 : 1;
    }
    return words;
}

std::size_t blocksOf(const SparseImage& image) {
    return (sentBytes(image).size() + 63) / 64;
}

// The figure the tool gives as " Flashing time: 1.23s".
double flashingTime(const std::string& out) {
    const std::size_t at = out.find(" Flashing time: ");
    return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + 16, nullptr);
}

const Wiring dtrResetsWhenOn{false, true};

struct Speed {
    const char* option;
    const char* name;
    bool fast;  // the stage's frames at 250,000 baud
};

void PrintTo(const Speed& speed, std::ostream* out) {
    *out << speed.option;
}

class ToolV3Uploads : public testing::TestWithParam<Speed> {};

// A chip with only the resident: uart_hello (two blocks) goes on and runs.
// A full image of 121 blocks goes over it while it talks on the UART (NRST
// wired: the tool's reset takes the chip from the program to the loader);
// its first block is uart_hello's, which the stage finds unchanged. The
// same image again writes nothing, not even the entry word. The tool lives
// in the chip's time: the upload it times is as long as the chip's, not as
// the simulator's wall time.
TEST_P(ToolV3Uploads, NewProgramThenAnotherThenTheSameAgain) {
    TempDir folder;
    const SparseImage hello = readHexFile(HELLO_IMAGE).bytes;
    const SparseImage full = filledToTheEnd(hello);
    const std::string fullHex = writeHex(folder.path(), "full.ihx", full);
    SimBoard board({RESIDENT_IMAGE}, underTheTimeAid());
    ASSERT_TRUE(board.runFor(0.02));
    const std::string speed = GetParam().option;

    const std::vector<std::uint8_t> blank = board.read(applicationFirst, applicationFirst + 63);
    const ToolRun first = runTool(board, {speed, "<port>", HELLO_IMAGE, "notxbar"}, &dtrResetsWhenOn);
    ASSERT_EQ(first.result.exitCode, 0) << first.result.out << first.result.err;
    EXPECT_EQ(first.blockOperations, static_cast<long>(blocksOf(hello)) - 1) << "every block but block 0, once";
    EXPECT_EQ(first.wordOperations, block0WordsThatDiffer(sentBytes(hello), blank) + 1) << "block 0's words, the entry";
    expectStored(board, hello);
    double end = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, end); }, 30)) << "the new program does not run";

    const ToolRun second = runTool(board, {speed, "<port>", fullHex, "notxbar"}, &dtrResetsWhenOn);
    ASSERT_EQ(second.result.exitCode, 0) << second.result.out << second.result.err;
    EXPECT_NE(second.result.out.find(" Unchanged: 1 of 121 blocks held the program already\n"), std::string::npos)
        << second.result.out;
    EXPECT_EQ(second.blockOperations, 120);
    EXPECT_EQ(second.wordOperations, 2) << "the entry erased, then written";
    expectStored(board, full);
    const double figure = flashingTime(second.result.out);
    EXPECT_GT(figure, 0.5 * second.simSeconds) << second.result.out;
    EXPECT_LE(figure, second.simSeconds + 0.05) << second.result.out;
    end = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, end); }, 30)) << "the new program does not run";

    const ToolRun third = runTool(board, {speed, "<port>", fullHex, "notxbar"}, &dtrResetsWhenOn);
    ASSERT_EQ(third.result.exitCode, 0) << third.result.out << third.result.err;
    EXPECT_NE(third.result.out.find(" Unchanged: 121 of 121 blocks held the program already\n"), std::string::npos)
        << third.result.out;
    EXPECT_EQ(third.blockOperations, 0);
    EXPECT_EQ(third.wordOperations, 0) << "the entry written again";
    expectStored(board, full);
    end = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, end); }, 30)) << "the program does not run";
    expectObserverSilent(board);
    // The stage's answers reached the tool at the speed asked for.
    if (GetParam().fast) {
        EXPECT_GT(board.chipBytesAt(250000), 3 * 121);
    } else {
        EXPECT_EQ(board.chipBytesAt(250000), 0);
    }
    std::printf("bytes the chip received while it sent: %ld\n", board.receivedWhileSending());
}

INSTANTIATE_TEST_SUITE_P(Speeds, ToolV3Uploads,
                         testing::Values(Speed{"--speed=57600", "At57600", false},
                                         Speed{"--speed=250000", "At250000", true}),
                         [](const testing::TestParamInfo<Speed>& info) { return std::string(info.param.name); });

class ToolV3Wirings : public testing::TestWithParam<Wiring> {};

const Wiring wirings[] = {{false, true}, {false, false}, {true, true}, {true, false}};

// Whichever line reaches NRST and whatever the adapter's polarity, the
// tool's reset brings the resident loader, which takes the upload within
// its window; the chip held blink, now uart_hello runs.
TEST_P(ToolV3Wirings, ReachTheLoaderAndStartTheNewProgram) {
    TempDir folder;
    const SparseImage blink = readHexFile(BLINK_IMAGE).bytes;
    const SparseImage hello = readHexFile(HELLO_IMAGE).bytes;
    SimBoard board({RESIDENT_IMAGE, writeHex(folder.path(), "stored.ihx", storedApplication(blink))}, underTheTimeAid());
    ASSERT_TRUE(board.runFor(1.5));
    ASSERT_LT(board.pc(), 0x8000u + 64 * blocksOf(blink)) << "blink does not run";
    const Wiring wiring = GetParam();
    const ToolRun run = runTool(board, {"<port>", HELLO_IMAGE, "notxbar"}, &wiring);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_GE(board.resets(), 1);
    const double end = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, end); }, 30)) << "the new program does not run";
    expectStored(board, hello);
    expectObserverSilent(board);
}

INSTANTIATE_TEST_SUITE_P(Wirings, ToolV3Wirings, testing::ValuesIn(wirings),
                         [](const testing::TestParamInfo<Wiring>& info) { return info.param.name(); });

// --verify and --probe on a chip that holds uart_hello: the stage reports
// what the flash holds and writes nothing; the program runs again after.
class ToolV3Looks : public testing::Test {
protected:
    void SetUp() override {
        board_ = std::make_unique<SimBoard>(
            std::vector<std::string>{RESIDENT_IMAGE, writeHex(folder_.path(), "stored.ihx", storedApplication(hello_))},
            underTheTimeAid());
        ASSERT_TRUE(board_->runUntil([&] { return saysHello(*board_, 0); }, 30)) << "the program does not run";
        before_ = board_->read(applicationFirst, flashLast);
    }
    // Nothing written, and uart_hello talks again.
    void expectUntouched(const ToolRun& run) {
        EXPECT_EQ(run.blockOperations, 0);
        EXPECT_EQ(run.wordOperations, 0);
        EXPECT_EQ(board_->read(applicationFirst, flashLast), before_);
        const double end = board_->simSeconds();
        EXPECT_TRUE(board_->runUntil([&] { return saysHello(*board_, end); }, 30)) << "the program does not run again";
        expectObserverSilent(*board_);
    }

    TempDir folder_;
    const SparseImage hello_ = readHexFile(HELLO_IMAGE).bytes;
    std::unique_ptr<SimBoard> board_;
    std::vector<std::uint8_t> before_;
};

TEST_F(ToolV3Looks, VerifyFindsTheSameProgram) {
    const ToolRun run = runTool(*board_, {"--verify", "<port>", HELLO_IMAGE}, &dtrResetsWhenOn);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find(" Verified: " + std::to_string(sentBytes(hello_).size()) + " bytes read back"),
              std::string::npos)
        << run.result.out;
    expectUntouched(run);
}

// blink's two blocks are not uart_hello's two: both named.
TEST_F(ToolV3Looks, VerifyNamesTheBlocksOfAnotherProgram) {
    const ToolRun run = runTool(*board_, {"--verify", "<port>", BLINK_IMAGE}, &dtrResetsWhenOn);
    EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
    const std::string message = run.result.out + run.result.err;
    EXPECT_NE(message.find("\n  Blocks that differ: 1-2 (of 2)."), std::string::npos) << message;
    EXPECT_NE(message.find("\n  Nothing was written: the board keeps its old program."), std::string::npos) << message;
    expectUntouched(run);
}

TEST_F(ToolV3Looks, ProbeNamesVersion3AndWhatItHolds) {
    const ToolRun run = runTool(*board_, {"--probe", "<port>"}, &dtrResetsWhenOn);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    const std::string& out = run.result.out;
    EXPECT_NE(out.find(" Reset on DTR:  a bootloader answers\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Bootloader:    stm8_corvex's own, version 3; it holds a program of " +
                       std::to_string(64 * blocksOf(hello_)) + " bytes\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n                (its entry at 0x8007)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" At the end:    the bootloader started its program again\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Result:        a bootloader answers after a reset on DTR.\n"), std::string::npos) << out;
    expectUntouched(run);
}

}  // namespace
