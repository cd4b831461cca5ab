// Version 3's resident loader in the simulator, the test as the host or as
// another device on UART1: its window and hand-over, peers that talk
// through the window, handshakes it refuses, a write-protected chip, and
// the stage in good and bad shape. It never erases or writes the flash:
// every test checks the flash, the observer and its operation counts.
#include <gtest/gtest.h>
#include <random>

#include "firmware/firmware_images.h"
#include "firmware/sim_board.h"
#include "firmware/v3_host.h"

using namespace firmware;

namespace {

SimBoard::Options freeRunning() {
    return SimBoard::Options{true, false};
}

std::vector<std::uint8_t> asBytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Sends `bytes` and runs 20 ms; what the chip said meanwhile.
std::vector<std::uint8_t> exchangeOnce(SimBoard& board, const std::vector<std::uint8_t>& bytes) {
    const double from = board.simSeconds();
    board.hostSends(bytes);
    EXPECT_TRUE(board.runFor(0.02));
    return board.chipSentSince(from);
}

std::string storedHello(const TempDir& folder) {
    return writeHex(folder.path(), "stored_hello.ihx", storedApplication(readHexFile(HELLO_IMAGE).bytes));
}

std::uint32_t helloEntry() {
    const SparseImage hello = readHexFile(HELLO_IMAGE).bytes;
    return static_cast<std::uint32_t>(hello.at(0x8002) << 8 | hello.at(0x8003));
}

// Nothing written: the flash as it was, no operation begun, no rule broken.
void expectUntouched(SimBoard& board, const std::vector<std::uint8_t>& before) {
    EXPECT_EQ(board.read(applicationFirst, flashLast), before);
    EXPECT_EQ(board.blockOperations(), 0);
    EXPECT_EQ(board.wordOperations(), 0);
    EXPECT_TRUE(board.flashViolations().empty());
}

// Runs until the stored program's first instruction; the simulated time it
// took, or a negative number when it did not come within `bound`.
double untilProgram(SimBoard& board, double bound) {
    const double from = board.simSeconds();
    if (!board.runUntil([&] { return board.pc() == helloEntry() || board.simSeconds() - from > bound; }, 60)) return -1;
    return board.pc() == helloEntry() ? board.simSeconds() : -1;
}

// Measured once: the window as the simulator runs it (its cycle counts
// from flash are not PM0044's).
double simulatedWindow() {
    static double window = [] {
        TempDir folder;
        SimBoard board({RESIDENT_IMAGE, storedHello(folder)}, freeRunning());
        board.stopAt(helloEntry());
        return untilProgram(board, 5);
    }();
    return window;
}

TEST(BootloaderV3Resident, StartsTheStoredProgramAfterItsWindowAsTheResetLeftTheChip) {
    TempDir folder;
    SimBoard board({RESIDENT_IMAGE, storedHello(folder)}, freeRunning());
    const std::vector<std::uint8_t> before = board.read(applicationFirst, flashLast);
    board.stopAt(helloEntry());
    const double window = untilProgram(board, 5);
    std::printf("listening window: %.3f s in the simulator\n", window);
    // At least 1.0 s at PM0044's counts; the simulator counts more.
    EXPECT_GT(window, 0.95);
    EXPECT_LT(window, 2.5);
    // UART1 (BRR1, BRR2, CR1, CR2, CR3) as the reset left it, the clock
    // HSI/8, the program memory locked, TIM2 stopped with its prescaler 0,
    // the stack pointer at its reset value (the simulator's 0x17FF).
    EXPECT_EQ(board.read(0x5232, 0x5236), std::vector<std::uint8_t>(5, 0x00));
    EXPECT_EQ(board.peek(0x50C6), 0x18);
    EXPECT_EQ(board.peek(0x505F) & 0x02, 0x00);
    EXPECT_EQ(board.peek(0x5300), 0x00);
    EXPECT_EQ(board.peek(0x530E), 0x00);
    EXPECT_EQ(board.sp(), 0x17FFu);
    EXPECT_TRUE(board.chipSentSince(0.01).empty()) << "the loader said something (past the simulator's power-up byte)";
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, window); }, 10));
    expectUntouched(board, before);
}

TEST(BootloaderV3Resident, ListensForEverWithoutAProgram) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    bool stayed = true;
    ASSERT_TRUE(board.runUntil([&] {
        stayed = stayed && (board.pc() == 0 || board.pc() >= bootloaderFirst);
        return board.simSeconds() > 5;
    }, 30));
    EXPECT_TRUE(stayed);
    EXPECT_EQ(board.read(0x5232, 0x5236), (std::vector<std::uint8_t>{0x02, 0x03, 0x00, 0x0C, 0x20}));
    EXPECT_EQ(exchangeOnce(board, {0x75}), std::vector<std::uint8_t>{0x06});
}

// A device on UART1 that talks every 100 ms from the reset on: the program
// still starts when the window has passed, its entry unchanged, nothing
// written.
struct Peer {
    const char* name;
    std::vector<std::uint8_t> (*says)(std::mt19937& random);
};

void PrintTo(const Peer& p, std::ostream* out) {
    *out << p.name;
}

const Peer peers[] = {
    {"Text", [](std::mt19937&) { return asBytes("uart ready\r\n"); }},
    {"RandomBytes", [](std::mt19937& random) {
         std::vector<std::uint8_t> bytes(12);
         for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
         return bytes;
     }},
    {"UploadCommand", [](std::mt19937&) { return std::vector<std::uint8_t>{0x75}; }},
    {"IdentifyOfVersion2", [](std::mt19937&) { return std::vector<std::uint8_t>{0x69}; }},
};

class BootloaderV3ResidentPeer : public testing::TestWithParam<Peer> {};

TEST_P(BootloaderV3ResidentPeer, DoesNotKeepTheChipFromItsProgram) {
    TempDir folder;
    SimBoard board({RESIDENT_IMAGE, storedHello(folder)}, freeRunning());
    const std::vector<std::uint8_t> before = board.read(applicationFirst, flashLast);
    board.stopAt(helloEntry());
    std::mt19937 random(7);
    double started = -1;
    while (started < 0 && board.simSeconds() < 4) {
        board.hostSends(GetParam().says(random));
        started = untilProgram(board, 0.1);
    }
    std::printf("program started after %.3f s (window alone: %.3f s)\n", started, simulatedWindow());
    ASSERT_GT(started, 0) << "the peer kept the chip in its loader";
    EXPECT_LT(started, simulatedWindow() * 1.1 + 0.01);
    expectUntouched(board, before);
}

INSTANTIATE_TEST_SUITE_P(Peers, BootloaderV3ResidentPeer, testing::ValuesIn(peers),
                         [](const testing::TestParamInfo<Peer>& info) { return info.param.name; });

// Handshakes the loader refuses: no answer after the 06, nothing touched,
// the program starts after the window.
struct Refused {
    const char* name;
    std::vector<std::uint8_t> head;  // h0..h3 and n
};

void PrintTo(const Refused& r, std::ostream* out) {
    *out << r.name;
}

const Refused refusals[] = {
    {"NoIntFirst", {0x00, 0x00, 0x80, 0x04, 0x03}},
    {"CountZero", {0x82, 0x00, 0x80, 0x04, 0x00}},
    {"Count122", {0x82, 0x00, 0x80, 0x04, 122}},
};

class BootloaderV3ResidentRefuses : public testing::TestWithParam<Refused> {};

TEST_P(BootloaderV3ResidentRefuses, AnswersNothingAndTouchesNothing) {
    TempDir folder;
    SimBoard board({RESIDENT_IMAGE, storedHello(folder)}, freeRunning());
    ASSERT_TRUE(board.runFor(0.01));
    const std::vector<std::uint8_t> before = board.read(applicationFirst, flashLast);
    board.stopAt(helloEntry());
    EXPECT_EQ(exchangeOnce(board, {0x75}), std::vector<std::uint8_t>{0x06});
    const double from = board.simSeconds();
    board.hostSends(GetParam().head);
    EXPECT_GT(untilProgram(board, 3), 0) << "the program does not start";
    EXPECT_TRUE(board.chipSentSince(from).empty());
    expectUntouched(board, before);
}

INSTANTIATE_TEST_SUITE_P(Heads, BootloaderV3ResidentRefuses, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST(BootloaderV3Resident, AnswersStatus57WhenTheUbcProtectsTheAreaAndTouchesNothing) {
    TempDir folder;
    SimBoard board({RESIDENT_IMAGE, storedHello(folder)}, freeRunning());
    board.setByte(0x4801, 0x04);
    board.setByte(0x4802, 0xFB);
    ASSERT_TRUE(board.runFor(0.01));
    const std::vector<std::uint8_t> before = board.read(applicationFirst, flashLast);
    board.stopAt(helloEntry());
    EXPECT_EQ(exchangeOnce(board, {0x75}), std::vector<std::uint8_t>{0x06});
    std::vector<std::uint8_t> expected = signatureV3;
    expected.push_back(0x57);
    EXPECT_EQ(exchangeOnce(board, {0x82, 0x00, 0x80, 0x04, 0x03}), expected);
    EXPECT_GT(untilProgram(board, 3), 0) << "the program does not start";
    expectUntouched(board, before);
}

// The stage after the status: its length, its bytes and its CRC. A good one
// is answered 06 and runs (it answers a ping); a bad one is answered 15 once
// the line has been quiet for 100 ms, and a good one after it still runs;
// after 1 s of silence the loader listens again with a new window.
struct StageCase {
    const char* name;
    std::vector<std::uint8_t> (*message)();
    std::uint8_t answer;  // 0: none
};

void PrintTo(const StageCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<std::uint8_t> withLength(std::size_t length) {
    std::vector<std::uint8_t> m = stageMessage(stageBytes());
    m[0] = static_cast<std::uint8_t>(length & 0xFF);
    m[1] = static_cast<std::uint8_t>(length >> 8);
    m.resize(std::min(m.size(), length + 4));
    return m;
}

const StageCase stageCases[] = {
    {"Good", [] { return stageMessage(stageBytes()); }, 0x06},
    {"CrcWrong", [] { std::vector<std::uint8_t> m = stageMessage(stageBytes()); m[100] ^= 0x01; return m; }, 0x15},
    {"LengthZero", [] { return std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF}; }, 0x15},
    {"LengthAboveTheLimit", [] { return withLength(753); }, 0x15},
    {"Silence", [] { return std::vector<std::uint8_t>{}; }, 0x00},
};

class BootloaderV3ResidentStage : public testing::TestWithParam<StageCase> {};

TEST_P(BootloaderV3ResidentStage, IsTakenOnlyWhenItChecks) {
    const StageCase& c = GetParam();
    TempDir folder;
    SimBoard board({RESIDENT_IMAGE, storedHello(folder)}, freeRunning());
    ASSERT_TRUE(board.runFor(0.01));
    const std::vector<std::uint8_t> before = board.read(applicationFirst, flashLast);
    std::vector<std::uint8_t> image(192, 0x00);
    image[0] = 0x82;
    image[2] = 0x80;
    image[3] = 0x04;
    V3Host host(board, image, 3);
    ASSERT_TRUE(host.handshake());
    const double from = board.simSeconds();
    const std::vector<std::uint8_t> message = c.message();
    board.hostSends(message);
    const double sent = from + static_cast<double>(message.size()) * 10 / 57600;  // the simulator's 10 bits a byte
    if (c.answer == 0) {
        // Silence: back to listening, a new window, then the program.
        board.stopAt(helloEntry());
        const double started = untilProgram(board, 5);
        std::printf("silence after the status: the program started %.3f s later\n", started - from);
        EXPECT_GT(started - from, 1.0 + simulatedWindow() * 0.95);
        EXPECT_TRUE(board.chipSentSince(from).empty());
        expectUntouched(board, before);
        return;
    }
    ASSERT_TRUE(board.runUntil([&] { return !board.chipSentSince(from).empty() || board.simSeconds() > from + 3; }, 60));
    const std::vector<std::uint8_t> answer = board.chipSentSince(from);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0], c.answer);
    const double answeredAfter = board.chipSent().back().at - sent;
    if (c.answer == 0x15) {
        std::printf("15 came %.0f ms after the line went quiet\n", answeredAfter * 1000);
        EXPECT_GT(answeredAfter, 0.095);
        // A good stage still goes in.
        const double again = board.simSeconds();
        board.hostSends(stageMessage(stageBytes()));
        ASSERT_TRUE(board.runUntil([&] { return !board.chipSentSince(again).empty() || board.simSeconds() > again + 3; }, 60));
        ASSERT_EQ(board.chipSentSince(again), std::vector<std::uint8_t>{0x06});
    } else {
        // The CRC runs as the bytes come. The simulator takes the host's
        // bytes no faster than the loader reads them, and counts more
        // cycles from flash than PM0044 (about 194 us a byte against the
        // line's 175 us here): the 06 comes that much later than the
        // line's end, and no later than that.
        std::printf("06 came %.2f ms after the stage's last byte would have left the line\n", answeredAfter * 1000);
        EXPECT_LT(answeredAfter, 0.03);
    }
    EXPECT_TRUE(host.ping()) << host.log();
    expectUntouched(board, before);
}

INSTANTIATE_TEST_SUITE_P(Stages, BootloaderV3ResidentStage, testing::ValuesIn(stageCases),
                         [](const testing::TestParamInfo<StageCase>& info) { return info.param.name; });

}  // namespace
