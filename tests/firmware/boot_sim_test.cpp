// The bootloader in the simulator with the test playing the host of version
// 2's conversation (doc/conversation.md): what it sets up at power-up, its
// listening window and the hand-over to a stored program, identify, whole
// uploads, blocks that arrive damaged, late or not at all, resets at any
// moment of an upload, a write-protected chip and the watchdog refreshes.
// Every board runs the flash observer; every upload must leave it silent.
// Times are simulated time.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <random>

#include "firmware/firmware_images.h"
#include "firmware/sim_board.h"

using namespace firmware;

namespace {

// The host's pauses in the handshake, as the tool makes them.
constexpr double gap = 0.005;
constexpr double afterHead = 0.025;
// The host's bound for any answer.
constexpr double answerBound = 2.0;

SimBoard::Options freeRunning() {
    return SimBoard::Options{true, false};
}

std::vector<std::uint8_t> exchange(SimBoard& board, const std::vector<std::uint8_t>& bytes, double seconds) {
    const double from = board.simSeconds();
    board.hostSends(bytes);
    EXPECT_TRUE(board.runFor(seconds));
    return board.chipSentSince(from);
}

// Sends `bytes` and runs until the chip has said `count` bytes after them,
// or `bound` seconds pass; returns what it said.
std::vector<std::uint8_t> ask(SimBoard& board, const std::vector<std::uint8_t>& bytes, std::size_t count,
                              double bound = answerBound) {
    const double from = board.simSeconds();
    board.hostSends(bytes);
    board.runUntil([&] { return board.chipSentSince(from).size() >= count || board.simSeconds() - from > bound; },
                   60);
    return board.chipSentSince(from);
}

// Runs for `seconds`; true when the program stayed inside the bootloader
// (its flash copy at 0x9E40.., or RAM where it runs).
bool staysInBootloader(SimBoard& board, double seconds) {
    bool stayed = true;
    const double until = board.simSeconds() + seconds;
    EXPECT_TRUE(board.runUntil(
        [&] {
            stayed = stayed && (inBootloader(board.pc()) || board.pc() < 0x8000);
            return board.simSeconds() >= until;
        },
        20 + 4 * seconds));
    return stayed;
}

// Past the simulator's power-up byte (see sim_board.h), with the
// bootloader listening.
void powerUp(SimBoard& board) {
    ASSERT_TRUE(board.runFor(0.02));
}

void expectObserverSilent(SimBoard& board) {
    for (const FlashViolation& f : board.flashViolations()) {
        ADD_FAILURE() << "flash rule broken: " << flashRuleText(f.rule) << "\n" << f.where;
    }
    EXPECT_FALSE(board.flashOperationPending());
}

// `75`, the head bytes and the count, as the tool sends them; returns what
// the chip said within 30 ms of the count.
std::vector<std::uint8_t> handshake(SimBoard& board, const std::vector<std::uint8_t>& image, std::uint8_t blocks) {
    EXPECT_EQ(exchange(board, {commandByte}, gap), std::vector<std::uint8_t>{answerByte});
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(exchange(board, {image[i]}, i < 3 ? gap : afterHead).empty());
    }
    const std::vector<std::uint8_t> said = exchange(board, {blocks}, 0.030);
    return said;
}

std::vector<std::uint8_t> signatureWith(std::uint8_t status) {
    std::vector<std::uint8_t> s = signature;
    s.push_back(status);
    return s;
}

// Block k of `blocks` in one write; the chip's one-byte answer (empty: none
// in 2 s).
std::vector<std::uint8_t> sendBlock(SimBoard& board, const std::vector<std::uint8_t>& image, std::size_t k,
                                    std::size_t blocks) {
    return ask(board, checkedBlock(image, k, blocks), 1);
}

// The rest of an upload after the handshake: every block from `first` on
// until it is answered 06 (three tries), the area CRC checked, then `67`
// and its 06.
void finishUpload(SimBoard& board, const std::vector<std::uint8_t>& image, std::size_t blocks, std::size_t first = 0) {
    for (std::size_t k = first; k < blocks; ++k) {
        std::vector<std::uint8_t> answer;
        for (int attempt = 0; attempt < 3 && answer != std::vector<std::uint8_t>{answerByte}; ++attempt) {
            answer = sendBlock(board, image, k, blocks);
        }
        ASSERT_EQ(answer, std::vector<std::uint8_t>{answerByte}) << "block " << k;
    }
    const double from = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return board.chipSentSince(from).size() >= 2; }, 20)) << "no area CRC";
    const std::vector<std::uint8_t> crc = board.chipSentSince(from);
    const std::uint16_t expected = areaCrc(image, blocks);
    ASSERT_EQ(crc, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(expected & 0xFF),
                                               static_cast<std::uint8_t>(expected >> 8)}));
    // The answer, and maybe the new program's first bytes right behind it.
    const std::vector<std::uint8_t> started = ask(board, {startByte}, 1, 0.1);
    ASSERT_FALSE(started.empty()) << "no answer to 67";
    EXPECT_EQ(started[0], answerByte);
}

void upload(SimBoard& board, const std::vector<std::uint8_t>& image, std::size_t blocks) {
    ASSERT_EQ(handshake(board, image, static_cast<std::uint8_t>(blocks)), signatureWith(answerByte));
    finishUpload(board, image, blocks);
}

SparseImage hexImage(const char* path) {
    return readHexFile(path).bytes;
}

// An image of every byte value whose head is an INT to 0x8004, where the
// program is a loop (`jra .`): started, it stays put instead of running
// the pattern as code.
std::vector<std::uint8_t> patternImage(std::size_t blocks) {
    std::vector<std::uint8_t> image(64 * blocks);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 97 + (i >> 6)) & 0xFF);
    const std::vector<std::uint8_t> head = {0x82, 0x00, 0x80, 0x04, 0x20, 0xFE};
    std::copy(head.begin(), head.end(), image.begin());
    return image;
}

// The flash after an upload of `image`: the bootloader's vector and code as
// built, the image behind the vector, the entry [h0 n h2 h3].
void expectFlashHolds(SimBoard& board, const std::vector<std::uint8_t>& image, std::size_t blocks,
                      const std::vector<std::uint8_t>& before) {
    const std::vector<std::uint8_t> flash = board.read(0x8000, flashLast);
    for (std::uint32_t a = 0x8000; a <= flashLast; ++a) {
        const std::size_t i = a - 0x8000;
        std::uint8_t expected = before[i];
        if (a >= 0x8004 && i < 64 * blocks) expected = i < image.size() ? image[i] : 0x00;
        if (a >= entryWord) expected = a == entryWord + 1 ? static_cast<std::uint8_t>(blocks) : image[a - entryWord];
        ASSERT_EQ(flash[i], expected) << "at 0x" << std::hex << a;
    }
}

// The flash of a chip that holds the example application, as an upload
// leaves it.
std::string storedHello(const TempDir& folder) {
    return writeHex(folder.path(), "stored_hello.ihx", storedApplication(hexImage(HELLO_IMAGE)));
}

TEST(Bootloader, ListensAt57600WithTwoStopBitsForEverWithoutApplication) {
    SimBoard board({BOOTLOADER_V2_IMAGE});
    powerUp(board);
    // UART1: BRR 0x0023 (2 MHz / 35 = 57143 baud), 8 data bits, no parity
    // (CR1 0), two stop bits (CR3 0x20), transmitter and receiver on.
    const std::vector<std::uint8_t> uart = board.read(0x5232, 0x5236);
    EXPECT_EQ(uart, (std::vector<std::uint8_t>{0x02, 0x03, 0x00, 0x0C, 0x20}));
    // Three windows long, nothing but listening.
    EXPECT_TRUE(staysInBootloader(board, 3.0));
    EXPECT_TRUE(board.chipSentSince(0.02).empty());
    // Other bytes, the start command among them, go unanswered; the
    // command byte is answered at once.
    EXPECT_TRUE(exchange(board, {0x00, 0xFF, 0x18, 0x55, 0x76, startByte}, 0.005).empty());
    EXPECT_EQ(exchange(board, {commandByte}, 0.002), std::vector<std::uint8_t>{answerByte});
    expectObserverSilent(board);
}

TEST(Bootloader, StartsTheStoredApplicationAfterItsWindow) {
    const SparseImage hello = hexImage(HELLO_IMAGE);
    const std::uint32_t entry = static_cast<std::uint32_t>(hello.at(0x8002) << 8 | hello.at(0x8003));
    TempDir folder;
    SimBoard board({BOOTLOADER_V2_IMAGE, storedHello(folder)});
    board.stopAt(entry);
    ASSERT_TRUE(board.runUntil([&] { return board.pc() == entry; }, 20));
    // The listening window: at least 1.0 s at the fewest cycles the chip
    // could take (PM0044's counts); the simulator's fetch model takes about
    // twice as many (see README.md).
    const double window = board.simSeconds();
    std::printf("listening window: %.3f s\n", window);
    EXPECT_GT(window, 0.95);
    EXPECT_LT(window, 2.3);
    // The application finds UART1 off and as the reset left it (CR1..CR3
    // and the baud registers 0), the program memory locked (it was never
    // unlocked), and the stack pointer at its reset value (the simulator's
    // own, 0x17FF: it gives every STM8S 6 KiB of RAM). The clock was never
    // touched.
    EXPECT_EQ(board.read(0x5232, 0x5236), std::vector<std::uint8_t>(5, 0x00));
    EXPECT_EQ(board.read(0x505F, 0x505F)[0] & 0x0A, 0x00) << "program and data memory locked";
    EXPECT_EQ(board.sp(), 0x17FFu);
    // And it runs.
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, window); }, 10));
}

// Identify while listening: signature, status, B and the CRC of B blocks,
// and nothing changed; the window starts over.
struct Identity {
    const char* name;
    bool stored;
};

void PrintTo(const Identity& i, std::ostream* out) {
    *out << i.name;
}

class BootloaderIdentify : public testing::TestWithParam<Identity> {};

const Identity identities[] = {{"StoredProgram", true}, {"NoProgram", false}};

TEST_P(BootloaderIdentify, AnswersNineBytesAndChangesNothing) {
    TempDir folder;
    std::vector<std::string> files = {BOOTLOADER_V2_IMAGE};
    if (GetParam().stored) files.push_back(storedHello(folder));
    SimBoard board(files, freeRunning());
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
    const std::vector<std::uint8_t> answer = ask(board, {identifyByte}, 9);
    ASSERT_EQ(answer.size(), 9u);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin(), answer.begin() + 6), signatureWith(answerByte));
    if (GetParam().stored) {
        const std::vector<std::uint8_t> hello = sentBytes(hexImage(HELLO_IMAGE));
        const std::size_t blocks = (hello.size() + 63) / 64;
        EXPECT_EQ(answer[6], blocks);
        const std::uint16_t crc = areaCrc(hello, blocks);
        EXPECT_EQ(answer[7], crc & 0xFF);
        EXPECT_EQ(answer[8], crc >> 8);
    } else {
        EXPECT_EQ(answer[6], 0);
    }
    EXPECT_EQ(board.read(0x8000, flashLast), before);
    // The window started over: still listening 0.9 s after the answer.
    const double answered = board.simSeconds();
    EXPECT_TRUE(staysInBootloader(board, 0.9));
    if (GetParam().stored) {
        EXPECT_TRUE(board.runUntil([&] { return saysHello(board, answered); }, 10)) << "the program does not start";
    }
    expectObserverSilent(board);
}

INSTANTIATE_TEST_SUITE_P(Chips, BootloaderIdentify, testing::ValuesIn(identities),
                         [](const testing::TestParamInfo<Identity>& info) { return info.param.name; });

// Whole uploads with the test as the host: blocks in one write each (66
// bytes back to back at line speed, the simulator losing any byte the
// firmware does not take in time), or byte by byte 1 ms apart.
struct Pacing {
    const char* name;
    bool wholeBlocks;
    std::size_t blocks;
};

void PrintTo(const Pacing& p, std::ostream* out) {
    *out << p.name;
}

class HostUpload : public testing::TestWithParam<Pacing> {};

const Pacing pacings[] = {
    {"WholeBlocksBackToBack", true, 121},
    {"ByteByByte", false, 3},
};

TEST_P(HostUpload, WritesEveryBlockAndTheEntryLastRefreshingTheWatchdogs) {
    const Pacing& p = GetParam();
    SimBoard board({BOOTLOADER_V2_IMAGE}, freeRunning());
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
    const std::vector<std::uint8_t> image = patternImage(p.blocks);
    board.resetRefreshWatch();
    ASSERT_TRUE(board.runFor(0.3));  // listening
    const double start = board.simSeconds();
    ASSERT_EQ(handshake(board, image, static_cast<std::uint8_t>(p.blocks)), signatureWith(answerByte));
    double slowest = 0;
    for (std::size_t k = 0; k < p.blocks; ++k) {
        const std::vector<std::uint8_t> block = checkedBlock(image, k, p.blocks);
        if (!p.wholeBlocks) {
            for (std::size_t i = 0; i + 1 < block.size(); ++i) {
                board.hostSends({block[i]});
                ASSERT_TRUE(board.runFor(0.001));
            }
        }
        const double sent = board.simSeconds();
        const std::vector<std::uint8_t> answer =
            p.wholeBlocks ? ask(board, block, 1) : ask(board, {block.back()}, 1);
        slowest = std::max(slowest, board.simSeconds() - sent);
        ASSERT_EQ(answer, std::vector<std::uint8_t>{answerByte}) << "block " << k;
        // The entry word stays erased until `67`.
        ASSERT_EQ(board.read(entryWord, flashLast), std::vector<std::uint8_t>(4, 0x00)) << "block " << k;
    }
    std::printf("%zu blocks in %.2f s of simulated time; slowest answer %.0f ms after its block\n", p.blocks,
                board.simSeconds() - start, slowest * 1000);
    EXPECT_LT(slowest, answerBound / 4) << "the host's bound is 2 s";
    const double from = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return board.chipSentSince(from).size() >= 2; }, 20));
    std::printf("area CRC of %zu blocks after %.0f ms\n", p.blocks, (board.chipSent().back().at - from) * 1000);
    EXPECT_LT(board.chipSent().back().at - from, answerBound);
    // Both watchdogs were refreshed throughout: listening, receiving, the
    // waits for the end of programming, the CRCs. The independent
    // watchdog's shortest timeout is 15.9 ms (LSI 128 kHz, reset
    // prescaler), the window watchdog's 393 ms at 2 MHz.
    const SimBoard::Refreshes iwdg = board.iwdgRefreshes();
    const SimBoard::Refreshes wwdg = board.wwdgRefreshes();
    std::printf("refreshes: %ld IWDG, longest gap %.2f ms; %ld WWDG, longest gap %.2f ms\n", iwdg.count,
                iwdg.longestGap * 1000, wwdg.count, wwdg.longestGap * 1000);
    EXPECT_GT(iwdg.count, 1000);
    EXPECT_LT(iwdg.longestGap, 0.005);
    EXPECT_GT(wwdg.count, 1000);
    EXPECT_LT(wwdg.longestGap, 0.005);
    const std::uint16_t crc = areaCrc(image, p.blocks);
    EXPECT_EQ(board.chipSentSince(from),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)}));
    EXPECT_EQ(ask(board, {startByte}, 1, 0.1), std::vector<std::uint8_t>{answerByte});
    expectFlashHolds(board, image, p.blocks, before);
    expectObserverSilent(board);
    // Every block after block 0 in one operation (its words would take
    // sixteen times as long on a chip); block 0 and the entry as words.
    EXPECT_EQ(board.blockOperations(), static_cast<long>(p.blocks) - 1);
}

INSTANTIATE_TEST_SUITE_P(Pacings, HostUpload, testing::ValuesIn(pacings),
                         [](const testing::TestParamInfo<Pacing>& info) { return info.param.name; });

// After `67` the new program runs at once, not after a listening window.
TEST(HostUploadStart, RunsTheNewProgramAtOnce) {
    SimBoard board({BOOTLOADER_V2_IMAGE}, freeRunning());
    powerUp(board);
    const std::vector<std::uint8_t> hello = sentBytes(hexImage(HELLO_IMAGE));
    const std::size_t blocks = (hello.size() + 63) / 64;
    board.watchIapsrWrites();
    const double from = board.simSeconds();
    upload(board, hello, blocks);
    // From the 06 that answered 67.
    const std::vector<ChipByte>& sent = board.chipSent();
    const auto answer = std::find_if(sent.rbegin(), sent.rend(), [&](const ChipByte& c) {
        return c.at >= from && c.value == answerByte;
    });
    ASSERT_NE(answer, sent.rend());
    const double started = answer->at;
    // Bytes are stamped when the test sees them: the program's first ones
    // may carry the 06's stamp.
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, started - 1e-9); }, 10));
    const double first = board.chipSent().back().at;
    std::printf("\"hello, world\" %.0f ms after the answer to 67\n", (first - started) * 1000);
    EXPECT_LT(first - started, 0.5) << "waited for a listening window";
    expectObserverSilent(board);
    // The upload unlocked the program memory; the program must find it
    // locked again, or a stray write of its own would reprogram the flash.
    // The one write to FLASH_IAPSR is `bres FLASH_IAPSR,#1` (PUL to 0).
    EXPECT_EQ(board.iapsrWrites(), 1);
    const std::uint32_t after = board.lastIapsrWriter();
    ASSERT_GE(after, 4u);
    EXPECT_EQ(board.read(after - 4, after - 1), (std::vector<std::uint8_t>{0x72, 0x13, 0x50, 0x5F}))
        << "the write to FLASH_IAPSR does not clear PUL";
}

// Blocks that arrive damaged, short or late: the board answers 15 after the
// line has been quiet for 100 ms (never 06), and the block sent again ends
// right.
struct Fault {
    const char* name;
    // The bytes sent for block `k` in place of its right form.
    std::vector<std::uint8_t> (*damage)(std::vector<std::uint8_t> block);
};

void PrintTo(const Fault& f, std::ostream* out) {
    *out << f.name;
}

const Fault faults[] = {
    {"BitFlipped", [](std::vector<std::uint8_t> b) { b[37] ^= 0x10; return b; }},
    {"CheckBitFlipped", [](std::vector<std::uint8_t> b) { b[65] ^= 0x01; return b; }},
    {"ByteDropped", [](std::vector<std::uint8_t> b) { b.erase(b.begin() + 20); return b; }},
    {"NoiseBurst", [](std::vector<std::uint8_t> b) {
         b.insert(b.begin() + 30, {0xFF, 0x00, 0x55, 0xAA, 0x18, 0x75, 0x69, 0x67, 0x06, 0x15});
         return b;
     }},
};

class BootloaderBlockFault : public testing::TestWithParam<Fault> {};

TEST_P(BootloaderBlockFault, IsAnsweredNakAfterQuietAndTheBlockAgainEndsRight) {
    SimBoard board({BOOTLOADER_V2_IMAGE}, freeRunning());
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
    const std::vector<std::uint8_t> image = patternImage(3);
    ASSERT_EQ(handshake(board, image, 3), signatureWith(answerByte));
    ASSERT_EQ(sendBlock(board, image, 0, 3), std::vector<std::uint8_t>{answerByte});
    const double sent = board.simSeconds();
    const std::vector<std::uint8_t> answer = ask(board, GetParam().damage(checkedBlock(image, 1, 3)), 1);
    ASSERT_EQ(answer, std::vector<std::uint8_t>{nakByte});
    const double quiet = board.chipSent().back().at - sent - 66 * 11.0 / 57600;
    std::printf("15 came %.0f ms after the line went quiet\n", quiet * 1000);
    EXPECT_GT(quiet, 0.095);
    EXPECT_LT(quiet, 0.9);
    finishUpload(board, image, 3, 1);
    expectFlashHolds(board, image, 3, before);
    expectObserverSilent(board);
}

INSTANTIATE_TEST_SUITE_P(Faults, BootloaderBlockFault, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// A host that answers late (each block sent some time after the answer to
// the one before, up to 250 ms) still gets every block written.
class BootloaderLateHost : public testing::TestWithParam<int> {};

TEST_P(BootloaderLateHost, EndsRight) {
    const double late = GetParam() / 1000.0;
    SimBoard board({BOOTLOADER_V2_IMAGE}, freeRunning());
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
    const std::vector<std::uint8_t> image = patternImage(3);
    ASSERT_EQ(handshake(board, image, 3), signatureWith(answerByte));
    for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_TRUE(board.runFor(late));
        ASSERT_EQ(sendBlock(board, image, k, 3), std::vector<std::uint8_t>{answerByte}) << "block " << k;
    }
    const double from = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return board.chipSentSince(from).size() >= 2; }, 20));
    ASSERT_TRUE(board.runFor(late));
    EXPECT_EQ(ask(board, {startByte}, 1, 0.1), std::vector<std::uint8_t>{answerByte});
    expectFlashHolds(board, image, 3, before);
    expectObserverSilent(board);
}

INSTANTIATE_TEST_SUITE_P(Delays, BootloaderLateHost, testing::Values(0, 100, 250),
                         [](const testing::TestParamInfo<int>& info) { return "Ms" + std::to_string(info.param); });

// The late signature: block 0 went out byte by byte without its check
// bytes (the host had not seen the signature yet). After 100 ms of quiet
// the board answers 15; block 0 sent again in full is taken.
TEST(BootloaderLateSignature, BlockZeroWithoutCheckIsAnsweredNakThenTaken) {
    SimBoard board({BOOTLOADER_V2_IMAGE}, freeRunning());
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
    const std::vector<std::uint8_t> image = patternImage(2);
    ASSERT_EQ(handshake(board, image, 2), signatureWith(answerByte));
    for (std::size_t i = 0; i < 63; ++i) board.hostSends({image[i]});
    const double last = board.simSeconds();
    EXPECT_EQ(ask(board, {image[63]}, 1), std::vector<std::uint8_t>{nakByte});
    EXPECT_GT(board.chipSent().back().at - last, 0.1);
    finishUpload(board, image, 2);
    expectFlashHolds(board, image, 2, before);
    expectObserverSilent(board);
}

// Uploads that end early: the chip answers nothing more, never starts the
// old program again (the count was taken, so its entry is gone) and listens
// for a new upload, which it takes.
struct Abandoned {
    const char* name;
    std::uint8_t blocks;
    int blocksSent;  // blocks answered 06 before the host falls silent
    bool crcRead;    // the host read the area CRC and sent no `67`
};

void PrintTo(const Abandoned& a, std::ostream* out) {
    *out << a.name;
}

class AbandonedUpload : public testing::TestWithParam<Abandoned> {};

const Abandoned abandoned[] = {
    {"HostSilentAfterTheCount", 3, 0, false},
    {"HostSilentAfterTheSecondBlock", 3, 2, false},
    {"NoStartAfterTheAreaCrc", 2, 2, true},
};

TEST_P(AbandonedUpload, ListensAgainAndKeepsTheOldApplicationStopped) {
    const Abandoned& c = GetParam();
    TempDir folder;
    SimBoard board({BOOTLOADER_V2_IMAGE, storedHello(folder)}, freeRunning());
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
    const std::vector<std::uint8_t> image = patternImage(3);
    EXPECT_EQ(handshake(board, image, c.blocks), signatureWith(answerByte));
    for (int k = 0; k < c.blocksSent; ++k) {
        EXPECT_EQ(sendBlock(board, image, static_cast<std::size_t>(k), c.blocks), std::vector<std::uint8_t>{answerByte});
    }
    if (c.crcRead) {
        const double from = board.simSeconds();
        EXPECT_TRUE(board.runUntil([&] { return board.chipSentSince(from).size() >= 2; }, 10));
    }
    const double quietFrom = board.simSeconds() + 0.01;
    // Silence: past the bootloader's 1 s wait for a byte and a whole window.
    EXPECT_TRUE(staysInBootloader(board, 2.3));
    EXPECT_TRUE(board.chipSentSince(quietFrom).empty());
    EXPECT_EQ(board.read(entryWord, flashLast), std::vector<std::uint8_t>(4, 0x00)) << "the old entry stays erased";
    const std::vector<std::uint8_t> after = board.read(0x8000, 0x80FF);
    for (std::size_t a = 0; a < after.size(); ++a) {
        const bool written = a >= 4 && a < 64u * static_cast<std::size_t>(c.blocksSent);
        ASSERT_EQ(after[a], written ? image[a] : before[a]) << "at 0x" << std::hex << 0x8000 + a;
    }
    upload(board, image, 3);
    expectObserverSilent(board);
}

INSTANTIATE_TEST_SUITE_P(Cases, AbandonedUpload, testing::ValuesIn(abandoned),
                         [](const testing::TestParamInfo<Abandoned>& info) { return info.param.name; });

// A handshake that ends before a count the board takes (silence after the
// head bytes, a count of 0 or 122) touches nothing: no answer, the old
// program's entry as it was, and the program starts after the window.
class UntakenCount : public testing::TestWithParam<int> {};

TEST_P(UntakenCount, LeavesTheOldApplicationToStart) {
    TempDir folder;
    SimBoard board({BOOTLOADER_V2_IMAGE, storedHello(folder)}, freeRunning());
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
    const std::vector<std::uint8_t> image = patternImage(3);
    EXPECT_EQ(exchange(board, {commandByte}, gap), std::vector<std::uint8_t>{answerByte});
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(exchange(board, {image[i]}, i < 3 ? gap : afterHead).empty());
    const double from = board.simSeconds();
    if (GetParam() >= 0) {
        EXPECT_TRUE(exchange(board, {static_cast<std::uint8_t>(GetParam())}, 0.030).empty());
    }
    EXPECT_TRUE(board.runUntil([&] { return saysHello(board, from); }, 10)) << "the old program does not start";
    EXPECT_EQ(board.read(0x8000, flashLast), before);
    expectObserverSilent(board);
}

INSTANTIATE_TEST_SUITE_P(Counts, UntakenCount, testing::Values(-1, 0, 122), [](const testing::TestParamInfo<int>& info) {
    return info.param < 0 ? std::string("NoCount") : "Count" + std::to_string(info.param);
});

// A reset at any moment of an upload (in the handshake, during the entry
// word's erase, while block 0's words or a later block are written,
// between answers, after `67`): the chip starts its bootloader, which
// listens and takes the next upload. The host plays the whole conversation,
// waiting for each answer as the tool does; the reset cuts it wherever the
// moment falls. A 3-block upload lasts about 1.1 s here (the simulator
// waits out the bound on every word).
TEST(BootloaderResetDuringUpload, AlwaysLeavesABootloaderThatTakesTheNextUpload) {
    const std::vector<std::uint8_t> image = patternImage(3);
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> moment(0.0, 1.15);
    // In order: before the head bytes, in the entry's erase, at the count,
    // in block 0's receipt, in its words, in block 1, after `67`.
    std::vector<double> points = {0.002, 0.022, 0.03, 0.046, 0.08, 0.15, 0.55, 2.0};
    while (points.size() < 20) points.push_back(moment(random));
    for (const double point : points) {
        SCOPED_TRACE("reset " + std::to_string(point) + " s into the upload");
        TempDir folder;
        SimBoard board({BOOTLOADER_V2_IMAGE, storedHello(folder)}, freeRunning());
        powerUp(board);
        const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
        const double cutAt = board.simSeconds() + point;
        bool cut = false;
        // Runs until `done` holds or `seconds` pass; at the moment, resets
        // the chip and ends the conversation.
        auto until = [&](const std::function<bool()>& done, double seconds) {
            if (cut) return;
            const double end = board.simSeconds() + seconds;
            board.runUntil([&] { return done() || board.simSeconds() >= std::min(end, cutAt); }, 60);
            if (board.simSeconds() >= cutAt) {
                board.resetChip();
                cut = true;
            }
        };
        auto sends = [&](const std::vector<std::uint8_t>& bytes, std::size_t answer, double bound) {
            if (cut) return;
            const double from = board.simSeconds();
            board.hostSends(bytes);
            until([&] { return answer > 0 && board.chipSentSince(from).size() >= answer; }, bound);
        };
        sends({commandByte}, 1, answerBound);
        for (std::size_t i = 0; i < 4; ++i) sends({image[i]}, 0, i < 3 ? gap : afterHead);
        sends({3}, 6, answerBound);
        until([] { return false; }, 0.025);  // the board erases its old entry
        for (std::size_t k = 0; k < 3; ++k) sends(checkedBlock(image, k, 3), 1, answerBound);
        until([] { return false; }, 0.0);
        const double crcFrom = board.simSeconds();
        until([&] { return board.chipSentSince(crcFrom).size() >= 2; }, answerBound);
        sends({startByte}, 1, 0.1);
        if (!cut) board.resetChip();
        // A fresh start: the vector intact, listening, and the next upload
        // goes through.
        ASSERT_TRUE(board.runFor(0.02));
        ASSERT_EQ(board.read(0x8000, 0x8003), std::vector<std::uint8_t>(before.begin(), before.begin() + 4));
        upload(board, image, 3);
        expectFlashHolds(board, image, 3, before);
        expectObserverSilent(board);
        if (HasFatalFailure()) return;
    }
}

// The UBC option byte protects the application area: the signature ends in
// 57, nothing is erased or written, and the board listens again; the old
// program still starts after its window.
TEST(BootloaderWriteProtected, AnswersStatus57AndTouchesNothing) {
    TempDir folder;
    SimBoard board({BOOTLOADER_V2_IMAGE, storedHello(folder)}, freeRunning());
    board.setByte(0x4801, 0x04);  // UBC: pages 0..3
    board.setByte(0x4802, 0xFB);
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, flashLast);
    const std::vector<std::uint8_t> image = patternImage(3);
    EXPECT_EQ(handshake(board, image, 3), signatureWith(protectedByte));
    EXPECT_EQ(board.read(0x8000, flashLast), before);
    const std::vector<std::uint8_t> identity = ask(board, {identifyByte}, 9);
    ASSERT_EQ(identity.size(), 9u);
    EXPECT_EQ(identity[5], protectedByte);
    const double from = board.simSeconds();
    EXPECT_TRUE(board.runUntil([&] { return saysHello(board, from); }, 10)) << "the old program does not start";
    EXPECT_TRUE(board.flashViolations().empty());
}

}  // namespace
