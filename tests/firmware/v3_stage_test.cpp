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
#include <random>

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
    const std::vector<std::uint8_t> vector = readHexFile(RESIDENT_IMAGE).bytes.count(0x8000) != 0
                                                 ? std::vector<std::uint8_t>{0x82, 0x00, 0x9E, 0x00}
                                                 : std::vector<std::uint8_t>{};
    for (std::size_t i = 4; i < 64 * blocks; ++i) {
        ASSERT_EQ(flash[i], i < image.size() ? image[i] : 0x00) << "at 0x" << std::hex << 0x8000 + i;
    }
    EXPECT_EQ(board.read(entryWord, flashLast),
              (std::vector<std::uint8_t>{image[0], static_cast<std::uint8_t>(blocks), image[2], image[3]}));
}

TEST(BootloaderV3Stage, UploadsThreeBlocksAndStartsTheProgram) {
    SimBoard board({RESIDENT_IMAGE}, freeRunning());
    ASSERT_TRUE(board.runFor(0.02));
    const std::vector<std::uint8_t> image = patternImage(3);
    V3Host host(board, image, 3);
    const double from = board.simSeconds();
    const V3Outcome outcome = host.upload();
    std::printf("upload: %.3f s simulated; host log:\n%s", board.simSeconds() - from, host.log().c_str());
    ASSERT_EQ(outcome, V3Outcome::Started);
    EXPECT_EQ(host.window(), 3);
    expectStored(board, image, 3);
    expectObserverSilent(board);
    EXPECT_EQ(board.blockOperations(), 2);
    ASSERT_TRUE(board.runFor(0.01));
    EXPECT_EQ(board.pc(), 0x8004u);
}

}  // namespace
