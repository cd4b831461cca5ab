// Version 3's stage in the simulator, loaded by the resident loader, with
// the test playing the host (firmware/v3_host.h): whole uploads, the rate
// switch and its fallback, a byte lost, flipped or doubled anywhere in the
// conversation, resets at any moment, the watchdogs, the restart after
// silence and the hand-over. Every board runs the flash observer, which
// must stay silent. Times are simulated time; the stage runs at 16 MHz,
// which the simulator takes about 13 times as long as real time to run.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <cstdlib>
#include <random>

#include "firmware/intel_hex.h"

#include "firmware/firmware_images.h"
#include "firmware/sim_board.h"
#include "firmware/v3_host.h"

using namespace firmware;

namespace {

SimBoard::Options freeRunning() {
    return SimBoard::Options{true, false};
}

// An image of every byte value whose head is an INT to 0x8004, where the
// program is a loop (`jra .`): started, it stays put.
std::vector<std::uint8_t> patternImage(std::size_t blocks, unsigned seed = 1) {
    std::vector<std::uint8_t> image(64 * blocks);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 97 + (i >> 6) + seed * 31) & 0xFF);
    const std::vector<std::uint8_t> head = {0x82, 0x00, 0x80, 0x04, 0x20, 0xFE};
    std::copy(head.begin(), head.end(), image.begin());
    return image;
}

void expectObserverSilent(SimBoard& board) {
    for (const FlashViolation& f : board.flashViolations()) {
        ADD_FAILURE() << "flash rule broken: " << flashRuleText(f.rule) << "\n" << f.where;
    }
    EXPECT_FALSE(board.flashOperationPending());
}

// The board's flash holds `image` in its n blocks (the chip's vector at
// 0x8000..0x8003 kept) and the entry [h0 n h2 h3].
void expectStored(SimBoard& board, const std::vector<std::uint8_t>& image, std::size_t blocks) {
    const std::vector<std::uint8_t> flash = board.read(0x8000, static_cast<std::uint32_t>(0x8000 + 64 * blocks - 1));
    const SparseImage resident = readHexFile(RESIDENT_IMAGE).bytes;
    for (std::uint32_t a = 0x8000; a < 0x8004; ++a) ASSERT_EQ(flash[a - 0x8000], resident.at(a)) << "the chip's vector";
    for (std::size_t i = 4; i < 64 * blocks; ++i) {
        ASSERT_EQ(flash[i], i < image.size() ? image[i] : 0x00) << "at 0x" << std::hex << 0x8000 + i;
    }
    EXPECT_EQ(board.read(entryWord, flashLast),
              (std::vector<std::uint8_t>{image[0], static_cast<std::uint8_t>(blocks), image[2], image[3]}));
}

std::vector<std::uint8_t> entryOf(const std::vector<std::uint8_t>& image, std::size_t blocks) {
    return {image[0], static_cast<std::uint8_t>(blocks), image[2], image[3]};
}

// A board whose flash holds `image` as an upload leaves it.
void store(SimBoard& board, const std::vector<std::uint8_t>& image, std::size_t blocks) {
    board.loadFlash(0x8004, std::vector<std::uint8_t>(image.begin() + 4, image.begin() + static_cast<long>(64 * blocks)));
    board.loadFlash(entryWord, entryOf(image, blocks));
}

// What a reset or a failed upload may leave: the old program, whole and
// still stored; no program (the entry erased); or the new one, whole and
// stored. Never a stored entry over blocks that are neither.
void expectOldNoneOrNew(SimBoard& board, const std::vector<std::uint8_t>& old, const std::vector<std::uint8_t>& fresh,
                        std::size_t blocks) {
    const std::vector<std::uint8_t> entry = board.read(entryWord, flashLast);
    if (entry == std::vector<std::uint8_t>(4, 0x00)) return;
    std::vector<std::uint8_t> flash = board.read(0x8000, static_cast<std::uint32_t>(0x8000 + 64 * blocks - 1));
    std::copy(entry.begin(), entry.end(), flash.begin());
    const bool isOld = entry == entryOf(old, blocks) && areaCrc(flash, blocks) == areaCrc(old, blocks) &&
                       std::equal(flash.begin() + 4, flash.end(), old.begin() + 4);
    const bool isNew = entry == entryOf(fresh, blocks) && std::equal(flash.begin() + 4, flash.end(), fresh.begin() + 4);
    EXPECT_TRUE(isOld || isNew) << "a stored entry over a program that is neither the old nor the new";
}

TEST(BootloaderV3Stage, UploadsThreeBlocksAndStartsTheProgram) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    const std::vector<std::uint8_t> image = patternImage(3);
    V3Host host(board, image, 3);
    const double from = board.simSeconds();
    ASSERT_EQ(host.upload(), V3Outcome::Started) << host.log();
    std::printf("3 blocks at 57600 baud: %.3f s simulated from the command byte to the start\n", board.simSeconds() - from);
    EXPECT_EQ(host.window(), 2);
    expectStored(board, image, 3);
    expectObserverSilent(board);
    // Blocks 1 and 2 by block programming; block 0 by its 15 words; the
    // entry erased (it was already) and written: one word.
    EXPECT_EQ(board.blockOperations(), 2);
    EXPECT_EQ(board.wordOperations(), 15 + 1);
    ASSERT_TRUE(board.runFor(0.01));
    EXPECT_EQ(board.pc(), 0x8004u);
}

// After 73 the program finds the chip as the reset left it: the clock HSI/8,
// UART1 and TIM2 at their reset values, the program memory locked, the
// stack pointer at its reset value (the simulator's 0x17FF).
TEST(BootloaderV3Stage, HandsOverWithTheChipAsTheResetLeftIt) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    V3Host host(board, patternImage(2), 2, V3Options{true});
    ASSERT_EQ(host.upload(), V3Outcome::Started) << host.log();
    ASSERT_TRUE(board.runFor(0.005));
    EXPECT_EQ(board.pc(), 0x8004u);
    EXPECT_EQ(board.peek(0x50C6), 0x18) << "clock";
    for (std::uint32_t r = 0x5232; r <= 0x5236; ++r) EXPECT_EQ(board.peek(r), 0x00) << "UART1 at 0x" << std::hex << r;
    EXPECT_EQ(board.peek(0x505F) & 0x02, 0x00) << "PUL";
    EXPECT_EQ(board.peek(0x5300), 0x00) << "TIM2_CR1";
    EXPECT_EQ(board.peek(0x5304), 0x00) << "TIM2_SR1";
    EXPECT_EQ(board.peek(0x530C), 0x00) << "TIM2_CNTRH";
    EXPECT_EQ(board.peek(0x530E), 0x00) << "TIM2_PSCR";
    EXPECT_EQ(board.sp(), 0x17FFu);
    expectObserverSilent(board);
}

// The rate switch: accepted (the upload then runs at 250,000 baud), and
// lost on either side: the 06 lost, the confirming ping lost, the ping's
// answer lost. Both sides end at 57600 and the upload completes.
struct RateCase {
    const char* name;
    V3Fault fault;
    int baud;  // where both sides end
};

void PrintTo(const RateCase& c, std::ostream* out) {
    *out << c.name;
}

// Host to board from the stage on: ping 0..2, `72 01` 3..6, the ping at
// 250,000 baud 7..9. Board to host: the ping's answer 0..8, `06 72 8D`
// 9..11, the second ping's answer 12..20.
const RateCase rateCases[] = {
    {"Accepted", {}, 250000},
    {"AnswerLost", {false, LineFault::Lost, 9}, 57600},
    {"ConfirmingPingLost", {true, LineFault::Lost, 7}, 57600},
    {"PingAnswerLost", {false, LineFault::Lost, 12}, 57600},
};

class BootloaderV3StageRate : public testing::TestWithParam<RateCase> {};

TEST_P(BootloaderV3StageRate, EndsWithBothSidesAtOneRateAndTheUploadDone) {
    const RateCase& c = GetParam();
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    const std::vector<std::uint8_t> image = patternImage(3);
    V3Host host(board, image, 3);
    host.armFault(c.fault);
    ASSERT_TRUE(host.handshake());
    ASSERT_TRUE(host.loadStage());
    ASSERT_TRUE(host.ping());
    ASSERT_TRUE(host.rate()) << host.log();
    EXPECT_EQ(host.baud(), c.baud);
    EXPECT_NEAR(board.chipBaud(), c.baud, c.baud / 100) << host.log();
    ASSERT_TRUE(host.crcs() && host.erase() && host.blocksOut() && host.area() && host.store() && host.start()) << host.log();
    expectStored(board, image, 3);
    expectObserverSilent(board);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootloaderV3StageRate, testing::ValuesIn(rateCases),
                         [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

// A rate the stage does not know is refused: 15 72 8D, and the line stays
// at 57600.
TEST(BootloaderV3StageRateRefused, AnswersNakAndStaysAt57600) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    V3Host host(board, patternImage(3), 3);
    ASSERT_TRUE(host.handshake() && host.loadStage() && host.ping());
    const double from = board.simSeconds();
    board.hostSends(v3Frame(0x72, {0x02}));
    ASSERT_TRUE(board.runFor(0.01));
    EXPECT_EQ(board.chipSentSince(from), (std::vector<std::uint8_t>{0x15, 0x72, 0x8D}));
    EXPECT_NEAR(board.chipBaud(), 57600, 576);
    EXPECT_TRUE(host.crcs() && host.erase() && host.blocksOut() && host.area() && host.store() && host.start()) << host.log();
    expectObserverSilent(board);
}

// The same program sent again: 68 finds every block equal, so no 65, no
// block and no write at all; 67 finds the entry stored already.
TEST(BootloaderV3Stage, WritesNothingForAnUnchangedProgram) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    const std::vector<std::uint8_t> image = patternImage(3);
    {
        V3Host first(board, image, 3);
        ASSERT_EQ(first.upload(), V3Outcome::Started) << first.log();
    }
    const long blocks = board.blockOperations();
    const long words = board.wordOperations();
    board.resetChip();
    ASSERT_TRUE(board.runFor(0.01));
    V3Host again(board, image, 3);
    ASSERT_EQ(again.upload(), V3Outcome::Unchanged) << again.log();
    EXPECT_TRUE(again.differing().empty());
    EXPECT_EQ(again.blockSends(), 0);
    EXPECT_EQ(board.blockOperations(), blocks);
    EXPECT_EQ(board.wordOperations(), words);
    expectStored(board, image, 3);
    expectObserverSilent(board);
}

// The window: the host sends W blocks before the first 06; the stage keeps
// the second in its queue while it writes the first, and takes both.
TEST(BootloaderV3Stage, TakesTheBlocksOfItsWindowBeforeAnswering) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    const std::vector<std::uint8_t> image = patternImage(2);
    V3Host host(board, image, 2);
    ASSERT_TRUE(host.handshake() && host.loadStage() && host.ping() && host.crcs() && host.erase()) << host.log();
    ASSERT_EQ(host.window(), 2);
    const double from = board.simSeconds();
    std::vector<std::uint8_t> both = v3Block(image, 0);
    const std::vector<std::uint8_t> second = v3Block(image, 1);
    both.insert(both.end(), second.begin(), second.end());
    board.hostSends(both);
    ASSERT_TRUE(board.runUntil([&] { return board.chipSentSince(from).size() >= 6 || board.simSeconds() > from + 1; }, 60));
    EXPECT_EQ(board.chipSentSince(from), (std::vector<std::uint8_t>{0x06, 0x80, 0x7F, 0x06, 0x81, 0x7E}));
    ASSERT_TRUE(host.area() && host.store() && host.start()) << host.log();
    expectStored(board, image, 2);
    expectObserverSilent(board);
}

// A block whose 06 is lost is sent again; the stage finds it equal and
// answers again without writing it twice.
TEST(BootloaderV3Stage, NeverWritesAResentBlockTwice) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    const std::vector<std::uint8_t> image = patternImage(3);
    V3Host host(board, image, 3);
    // Board to host: ping 0..8, 68's answer 9..17, 06 65 9A 18..20, then
    // the blocks' answers: 06 00 FF 21..23, 06 01 FE 24..26.
    host.armFault({false, LineFault::Lost, 24});
    ASSERT_EQ(host.upload(), V3Outcome::Started) << host.log();
    EXPECT_GT(host.blockSends(), 3) << "block 1 was not sent again";
    EXPECT_EQ(board.blockOperations(), 2);
    expectStored(board, image, 3);
    expectObserverSilent(board);
}

// 1 s without a byte: the stage restarts the chip through the window
// watchdog; the resident loader listens for its window and starts the
// stored program.
TEST(BootloaderV3Stage, RestartsTheChipAfterASecondOfSilence) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    const std::vector<std::uint8_t> old = patternImage(2, 5);
    store(board, old, 2);
    ASSERT_TRUE(board.runFor(0.02));
    V3Host host(board, patternImage(2), 2);
    ASSERT_TRUE(host.handshake() && host.loadStage() && host.ping()) << host.log();
    const double quietFrom = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return board.wwdgResets() > 0 || board.simSeconds() > quietFrom + 3; }, 120));
    ASSERT_EQ(board.wwdgResets(), 1);
    const double restarted = board.simSeconds() - quietFrom;
    std::printf("restart %.3f s after the last byte\n", restarted);
    EXPECT_GT(restarted, 0.99);  // from the last byte the stage received, a little earlier
    EXPECT_LT(restarted, 1.1);
    ASSERT_TRUE(board.runUntil([&] { return board.pc() == 0x8004 || board.simSeconds() > quietFrom + 6; }, 120));
    EXPECT_EQ(board.pc(), 0x8004u) << "the stored program did not start";
    EXPECT_EQ(board.read(entryWord, flashLast), entryOf(old, 2));
    expectObserverSilent(board);
}

// Both watchdogs through a whole 121-block upload.
TEST(BootloaderV3Stage, RefreshesTheWatchdogsThroughAFullUpload) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    const std::vector<std::uint8_t> image = patternImage(121);
    V3Host host(board, image, 121);
    host.answerBound = 0.5;
    board.resetRefreshWatch();
    const double from = board.simSeconds();
    ASSERT_TRUE(host.handshake() && host.loadStage() && host.ping() && host.crcs() && host.erase() && host.blocksOut() &&
                host.area() && host.store())
        << host.log();
    // Up to the start: the program that runs then refreshes nothing.
    const SimBoard::Refreshes iwdg = board.iwdgRefreshes();
    const SimBoard::Refreshes wwdg = board.wwdgRefreshes();
    ASSERT_TRUE(host.start()) << host.log();
    std::printf("121 blocks: %.2f s simulated (the simulated flash waits out 10.2 ms a block); refreshes: %ld IWDG, "
                "longest gap %.3f ms; %ld WWDG, longest gap %.3f ms\n",
                board.simSeconds() - from, iwdg.count, iwdg.longestGap * 1000, wwdg.count, wwdg.longestGap * 1000);
    std::printf("the longest gap: from the refresh before 0x%04x to the one before 0x%04x\n", board.longestWwdgGapStart(),
                board.longestWwdgGapEnd());
    // The independent watchdog's shortest timeout is 15.9 ms (LSI 128 kHz,
    // reset prescaler), the window watchdog's 49 ms at 16 MHz.
    EXPECT_LT(iwdg.longestGap, 0.004);
    EXPECT_LT(wwdg.longestGap, 0.004);
    EXPECT_EQ(board.blockOperations(), 120);
    expectStored(board, image, 121);
    expectObserverSilent(board);
}

// A reset at any moment of an upload (the handshake, the stage, the
// commands, block 0's words, later blocks, 67, 73): the chip starts in the
// resident loader, the flash holds the old program, none, or the new one
// whole, and the next upload goes through.
TEST(BootloaderV3StageReset, AlwaysLeavesALoaderThatTakesTheNextUpload) {
    const std::vector<std::uint8_t> old = patternImage(3, 9);
    const std::vector<std::uint8_t> fresh = patternImage(3);
    std::mt19937 random(20241214);
    // A clean upload lasts about 0.4 s here: moments spread over it.
    std::vector<double> points = {0.001, 0.004, 0.02, 0.1, 0.14, 0.16, 0.2, 0.25, 0.3, 0.33, 0.36, 0.39};
    std::uniform_real_distribution<double> moment(0.0, 0.42);
    while (points.size() < 22) points.push_back(moment(random));
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.01));
    for (const double point : points) {
        SCOPED_TRACE("reset " + std::to_string(point) + " s into the upload");
        store(board, old, 3);
        board.resetChip();
        ASSERT_TRUE(board.runFor(0.005));
        const double cutAt = board.simSeconds() + point;
        {
            V3Host host(board, fresh, 3);
            host.deadline = cutAt;
            host.upload();
            board.runUntil([&] { return board.simSeconds() >= cutAt; }, 30);
            board.resetChip();
        }
        ASSERT_TRUE(board.runFor(0.005));
        EXPECT_GE(board.pc(), bootloaderFirst) << "not in the resident loader after the reset";
        expectOldNoneOrNew(board, old, fresh, 3);
        // What the host had sent before the reset still comes in (the
        // stage's 742 bytes take 0.13 s); the next upload starts after it.
        ASSERT_TRUE(board.runFor(0.15));
        board.resetChip();
        ASSERT_TRUE(board.runFor(0.005));
        V3Host next(board, fresh, 3);
        // Unchanged when the cut upload had got as far as its 67.
        const V3Outcome outcome = next.upload();
        ASSERT_NE(outcome, V3Outcome::GaveUp) << next.log();
        expectStored(board, fresh, 3);
        ASSERT_TRUE(board.runFor(0.002));
        EXPECT_EQ(board.pc(), 0x8004u) << "the new program does not run";
        expectObserverSilent(board);
        if (HasFatalFailure()) return;
    }
}

// A 3-block upload over an old program with one byte of the line lost,
// flipped or doubled, host to board or board to host, at each position of
// the stage's conversation. Each upload ends with the new program stored
// and running, or with the host giving up on a board that holds the old
// program whole, none, or the new one whole; never a stored entry over a
// half-written program. Host to board, the 64 data bytes of a block all
// fail its CRC alike: by default seven positions of each block are taken
// (its first byte, data bytes 0, 1, 32, 63, both check bytes);
// CORVEX_FULL_FAULT_MATRIX=1 takes every one, CORVEX_FAULT_POSITION=i only
// byte i.
struct FaultSide {
    const char* name;
    bool toBoard;
    LineFault::Kind kind;
};

void PrintTo(const FaultSide& f, std::ostream* out) {
    *out << f.name;
}

const FaultSide faultSides[] = {
    {"HostToBoardLost", true, LineFault::Lost},       {"HostToBoardFlipped", true, LineFault::Flipped},
    {"HostToBoardDoubled", true, LineFault::Doubled}, {"BoardToHostLost", false, LineFault::Lost},
    {"BoardToHostFlipped", false, LineFault::Flipped}, {"BoardToHostDoubled", false, LineFault::Doubled},
};

// The positions: host to board, ping 0..2, 68 3..7, 65 8..10, blocks at
// 11, 78 and 145 (67 bytes each), 63 212..214, 67 215..217, 73 218..220;
// board to host, the answers' 41 bytes.
std::vector<std::size_t> faultPositions(bool toBoard) {
    std::vector<std::size_t> positions;
    // One position alone, to look at one case.
    if (const char* one = std::getenv("CORVEX_FAULT_POSITION")) return {static_cast<std::size_t>(std::atoi(one))};
    if (!toBoard) {
        for (std::size_t i = 0; i < 41; ++i) positions.push_back(i);
        return positions;
    }
    const char* full = std::getenv("CORVEX_FULL_FAULT_MATRIX");
    for (std::size_t i = 0; i < 221; ++i) {
        const bool inBlock = i >= 11 && i < 212;
        const std::size_t at = (i - 11) % 67;
        const bool sampled = at == 0 || at == 1 || at == 2 || at == 33 || at == 64 || at == 65 || at == 66;
        if (!inBlock || sampled || (full != nullptr && std::string(full) == "1")) positions.push_back(i);
    }
    return positions;
}

class BootloaderV3StageFaults : public testing::TestWithParam<FaultSide> {};

TEST_P(BootloaderV3StageFaults, EndRightOrInAStateTheHostCanTell) {
    const FaultSide& side = GetParam();
    const std::vector<std::uint8_t> old = patternImage(3, 9);
    const std::vector<std::uint8_t> fresh = patternImage(3);
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.01));
    int started = 0;
    int gaveUp = 0;
    for (const std::size_t position : faultPositions(side.toBoard)) {
        SCOPED_TRACE("byte " + std::to_string(position));
        store(board, old, 3);
        board.resetChip();
        ASSERT_TRUE(board.runFor(0.005));
        V3Host host(board, fresh, 3);
        host.answerBound = 0.12;
        host.armFault({side.toBoard, side.kind, position});
        const V3Outcome outcome = host.upload();
        if (std::getenv("CORVEX_FAULT_POSITION") != nullptr) {
            std::printf("host log:\n%s", host.log().c_str());
            for (const ChipByte& c : board.chipSent()) std::printf("%02x ", c.value);
            std::printf("\n");
        }
        if (outcome == V3Outcome::Started) {
            ++started;
            expectStored(board, fresh, 3);
            ASSERT_TRUE(board.runFor(0.002));
            EXPECT_EQ(board.pc(), 0x8004u) << "the new program does not run";
        } else {
            ++gaveUp;
            std::printf("byte %zu: the host gave up:\n%s", position, host.log().c_str());
            expectOldNoneOrNew(board, old, fresh, 3);
        }
        expectObserverSilent(board);
        if (HasFailure()) return;
    }
    std::printf("%s: %d uploads ended with the new program running, %d with the host giving up\n", side.name, started,
                gaveUp);
}

INSTANTIATE_TEST_SUITE_P(Sides, BootloaderV3StageFaults, testing::ValuesIn(faultSides),
                         [](const testing::TestParamInfo<FaultSide>& info) { return info.param.name; });

}  // namespace
