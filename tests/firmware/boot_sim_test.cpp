// The bootloader in the simulator with the test playing the host: what it
// sets up at power-up, its listening window and the jump into a stored
// application, refusals and abandoned uploads, and blocks taken back to
// back or byte by byte. Times are simulated time, paced to the wall clock.
#include <algorithm>
#include <gtest/gtest.h>

#include "firmware/firmware_images.h"
#include "firmware/sim_board.h"

using namespace firmware;

namespace {

// The host's pauses in the handshake, as the tool makes them.
constexpr double gap = 0.005;
constexpr double afterHead = 0.025;

std::vector<std::uint8_t> exchange(SimBoard& board, const std::vector<std::uint8_t>& bytes, double seconds) {
    const double from = board.simSeconds();
    board.hostSends(bytes);
    EXPECT_TRUE(board.runFor(seconds));
    return board.chipSentSince(from);
}

// Runs for `seconds`; true when the program stayed inside the bootloader.
bool staysInBootloader(SimBoard& board, double seconds) {
    bool stayed = true;
    const double until = board.simSeconds() + seconds;
    EXPECT_TRUE(board.runUntil(
        [&] {
            stayed = stayed && inBootloader(board.pc());
            return board.simSeconds() >= until;
        },
        10 + 4 * seconds));
    return stayed;
}

// Past the simulator's power-up byte (see sim_board.h), with the
// bootloader listening.
void powerUp(SimBoard& board) {
    ASSERT_TRUE(board.runFor(0.02));
}

// The handshake up to the block count; returns what the chip said within
// 4 ms after it: the host looks for the signature 5 ms after sending the
// count, over a line with its own latency.
std::vector<std::uint8_t> handshake(SimBoard& board, const std::vector<std::uint8_t>& head, std::uint8_t blocks) {
    EXPECT_EQ(exchange(board, {commandByte}, gap), std::vector<std::uint8_t>{answerByte});
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(exchange(board, {head[i]}, i < 3 ? gap : afterHead).empty());
    }
    return exchange(board, {blocks}, 0.004);
}

SparseImage hexImage(const char* path) {
    return readHexFile(path).bytes;
}

// The flash of a chip that holds the example application.
std::string storedHello(const TempDir& folder) {
    return writeHex(folder.path(), "stored_hello.ihx", storedApplication(hexImage(HELLO_IMAGE)));
}

TEST(Bootloader, ListensAt57600WithTwoStopBitsForEverWithoutApplication) {
    SimBoard board({BOOTLOADER_IMAGE});
    powerUp(board);
    // UART1: BRR 0x0023 (2 MHz / 35 = 57143 baud), 8 data bits, no parity
    // (CR1 0), two stop bits (CR3 0x20), transmitter and receiver on.
    const std::vector<std::uint8_t> uart = board.read(0x5232, 0x5236);
    EXPECT_EQ(uart, (std::vector<std::uint8_t>{0x02, 0x03, 0x00, 0x0C, 0x20}));
    // Three windows long, nothing but listening.
    EXPECT_TRUE(staysInBootloader(board, 3.0));
    EXPECT_TRUE(board.chipSentSince(0.02).empty());
    // Other bytes go unanswered; the command byte is answered at once.
    EXPECT_TRUE(exchange(board, {0x00, 0xFF, 0x18, 0x55, 0x76}, 0.005).empty());
    EXPECT_EQ(exchange(board, {commandByte}, 0.002), std::vector<std::uint8_t>{answerByte});
}

TEST(Bootloader, StartsTheStoredApplicationAfterItsWindow) {
    const SparseImage hello = hexImage(HELLO_IMAGE);
    const std::uint32_t entry = static_cast<std::uint32_t>(hello.at(0x8002) << 8 | hello.at(0x8003));
    TempDir folder;
    SimBoard board({BOOTLOADER_IMAGE, storedHello(folder)});
    board.stopAt(entry);
    ASSERT_TRUE(board.runUntil([&] { return board.pc() == entry; }, 20));
    // The listening window: 1.0 s by design, measured in simulated time.
    const double window = board.simSeconds();
    std::printf("listening window: %.3f s\n", window);
    EXPECT_GT(window, 0.95);
    EXPECT_LT(window, 1.10);
    // The application finds the chip as a reset leaves it: UART1 off and
    // cleared, the program memory locked, the stack at the top of the 1 KiB
    // of RAM (the simulator's own reset puts it at 0x17FF, for the 6 KiB of
    // RAM it gives every STM8S). The clock was never touched.
    EXPECT_EQ(board.read(0x5232, 0x523B), std::vector<std::uint8_t>(10, 0x00));
    EXPECT_EQ(board.read(0x5230, 0x5230)[0] & 0xE0, 0xC0) << "TXE and TC set, RXNE clear";
    EXPECT_EQ(board.read(0x505F, 0x505F)[0] & 0x0A, 0x00) << "program and data memory locked";
    EXPECT_EQ(board.sp(), 0x03FFu);
    // And it runs.
    ASSERT_TRUE(board.runUntil(
        [&] { return asText(board.chipSentSince(window)).find("hello, world\r\n") != std::string::npos; }, 10));
}

// Uploads that end early: the chip answers nothing more, never starts the
// old application again (the head bytes came, so its entry is gone) and
// listens for a new upload.
struct Abandoned {
    const char* name;
    std::uint8_t blocks;
    int blocksSent;        // complete blocks before the host falls silent
    bool countRefused;
};

void PrintTo(const Abandoned& a, std::ostream* out) {
    *out << a.name;
}

class AbandonedUpload : public testing::TestWithParam<Abandoned> {};

const Abandoned abandoned[] = {
    {"CountZeroRefused", 0, 0, true},
    {"Count122Refused", 122, 0, true},
    {"HostSilentAfterTheCount", 3, 0, false},
    {"HostSilentInTheThirdBlock", 3, 2, false},
};

TEST_P(AbandonedUpload, ListensAgainAndKeepsTheOldApplicationStopped) {
    const Abandoned& c = GetParam();
    TempDir folder;
    SimBoard board({BOOTLOADER_IMAGE, storedHello(folder)});
    powerUp(board);
    const std::vector<std::uint8_t> before = board.read(0x8000, 0x80FF);
    const std::vector<std::uint8_t> head = {0x82, 0x00, 0x80, 0x80};
    const std::vector<std::uint8_t> said = handshake(board, head, c.blocks);
    EXPECT_EQ(said, c.countRefused ? std::vector<std::uint8_t>{} : signature);
    std::vector<std::uint8_t> block(64, 0xA5);
    for (int k = 0; k < c.blocksSent; ++k) {
        EXPECT_EQ(exchange(board, block, 0.05), std::vector<std::uint8_t>{answerByte});
    }
    if (c.blocksSent > 0) exchange(board, std::vector<std::uint8_t>(20, 0x5A), 0.005);
    // Silence: past the bootloader's 1 s wait for a byte and a whole window.
    EXPECT_TRUE(staysInBootloader(board, 2.3));
    EXPECT_TRUE(board.chipSentSince(board.simSeconds() - 2.3).empty());
    const std::vector<std::uint8_t> after = board.read(0x8000, 0x80FF);
    for (std::size_t a = 0; a < after.size(); ++a) {
        const bool written = a >= 4 && a < 64u * static_cast<std::size_t>(c.blocksSent);
        ASSERT_EQ(after[a], written ? 0xA5 : before[a]) << "at 0x" << std::hex << 0x8000 + a;
    }
    EXPECT_EQ(exchange(board, {commandByte}, 0.002), std::vector<std::uint8_t>{answerByte});
}

INSTANTIATE_TEST_SUITE_P(Cases, AbandonedUpload, testing::ValuesIn(abandoned),
                         [](const testing::TestParamInfo<Abandoned>& info) { return info.param.name; });

// Whole uploads with the test as the host: each block in one write (64
// bytes back to back at line speed, the simulator losing any byte the
// firmware does not take in time) or byte by byte, 1 ms apart.
struct Pacing {
    const char* name;
    bool wholeBlocks;
    std::uint32_t blocks;
};

void PrintTo(const Pacing& p, std::ostream* out) {
    *out << p.name;
}

class HostUpload : public testing::TestWithParam<Pacing> {};

const Pacing pacings[] = {
    {"WholeBlocksBackToBack", true, 121},
    {"ByteByByte", false, 12},
};

TEST_P(HostUpload, WritesEveryBlockAndTheEntry) {
    const Pacing& p = GetParam();
    SimBoard board({BOOTLOADER_IMAGE});
    powerUp(board);
    const std::vector<std::uint8_t> original = board.read(0x8000, flashLast);
    // An image of every byte value, whose head is a valid INT to 0x8080.
    std::vector<std::uint8_t> image(64 * p.blocks);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 97 + (i >> 6)) & 0xFF);
    const std::vector<std::uint8_t> head = {0x82, 0x00, 0x80, 0x80};
    std::copy(head.begin(), head.end(), image.begin());

    const double start = board.simSeconds();
    ASSERT_EQ(handshake(board, head, static_cast<std::uint8_t>(p.blocks)), signature);
    double slowest = 0;
    for (std::uint32_t k = 0; k < p.blocks; ++k) {
        const auto first = image.begin() + 64 * k;
        if (p.wholeBlocks) {
            board.hostSends(std::vector<std::uint8_t>(first, first + 64));
        } else {
            for (int i = 0; i < 64; ++i) {
                board.hostSends({first[i]});
                ASSERT_TRUE(board.runFor(0.001));
            }
        }
        const double sent = board.simSeconds();
        ASSERT_TRUE(board.runUntil([&] { return !board.chipSentSince(sent).empty(); }, 10)) << "block " << k + 1;
        slowest = std::max(slowest, board.simSeconds() - sent);
        ASSERT_EQ(board.chipSentSince(sent), std::vector<std::uint8_t>{answerByte}) << "block " << k + 1;
    }
    std::printf("%u blocks in %.2f s of simulated time; slowest answer %.1f ms after its block\n", p.blocks,
                board.simSeconds() - start, slowest * 1000);

    const std::vector<std::uint8_t> flash = board.read(0x8000, flashLast);
    for (std::uint32_t a = 0x8000; a <= flashLast; ++a) {
        const std::size_t i = a - 0x8000;
        std::uint8_t expected = original[i];  // the bootloader's vector and code, and untouched flash
        if (a >= 0x8004 && i < image.size()) expected = image[i];
        if (a >= entryWord) expected = head[a - entryWord];
        ASSERT_EQ(flash[i], expected) << "at 0x" << std::hex << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Pacings, HostUpload, testing::ValuesIn(pacings),
                         [](const testing::TestParamInfo<Pacing>& info) { return info.param.name; });

}  // namespace
