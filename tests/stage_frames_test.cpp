// Version 3's frames as bytes: what the tool sends, and how it reads the
// stage's answers out of whatever the line brought, damage included.
#include <gtest/gtest.h>

#include <memory>

#include "link/crc16.h"
#include "link/stage_frames.h"
#include "support/case_name.h"

namespace {

std::uint16_t crcOf(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t size) {
    return crc16Update(crc16Start, bytes.data() + from, size);
}

TEST(StageFrames, TheStageGoesWithItsLengthAndCrc) {
    const std::vector<std::uint8_t> code = {0x35, 0x00, 0x50, 0xC6, 0x81};
    const std::vector<std::uint8_t> transfer = stage::stageTransfer(code);
    ASSERT_EQ(transfer.size(), 2 + code.size() + 2);
    EXPECT_EQ(transfer[0], 5);
    EXPECT_EQ(transfer[1], 0);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), transfer.begin() + 2));
    const std::uint16_t crc = crcOf(code, 0, code.size());
    EXPECT_EQ(transfer[7], crc & 0xFF);
    EXPECT_EQ(transfer[8], crc >> 8);
}

TEST(StageFrames, ACommandChecksItsLetterAndArguments) {
    const std::vector<std::uint8_t> frame = stage::commandFrame(stage::blockCrcs, {0, 121});
    ASSERT_EQ(frame.size(), 5u);
    EXPECT_EQ(frame[0], 0x68);
    const std::uint16_t crc = crcOf(frame, 0, 3);
    EXPECT_EQ(frame[3], crc & 0xFF);
    EXPECT_EQ(frame[4], crc >> 8);
}

TEST(StageFrames, ABlockCarriesItsIndexUnderItsCheck) {
    auto image = std::make_unique<FlashImage>();
    for (unsigned a = 0x8000; a < 0x8100; ++a) (*image)[a] = static_cast<std::uint8_t>(a * 13);
    const std::vector<std::uint8_t> frame = stage::blockFrame(*image, 2);
    ASSERT_EQ(frame.size(), 67u);
    EXPECT_EQ(frame[0], 0x82);
    EXPECT_TRUE(std::equal(frame.begin() + 1, frame.begin() + 65, image->begin() + 0x8080));
    const std::uint16_t crc = crcOf(frame, 0, 65);
    EXPECT_EQ(frame[65], crc & 0xFF);
    EXPECT_EQ(frame[66], crc >> 8);
    // The same bytes as another block check differently.
    EXPECT_NE(stage::blockFrame(*image, 3)[65], frame[65]);
}

TEST(StageFrames, BlockZeroIsComparedWithoutTheChipsOwnVector) {
    auto image = std::make_unique<FlashImage>();
    for (unsigned a = 0x8000; a < 0x8080; ++a) (*image)[a] = static_cast<std::uint8_t>(a * 5);
    const std::uint16_t before = stage::blockCrc(*image, 0);
    (*image)[0x8001] ^= 0xFF;  // the head bytes go into the entry, not into block 0
    EXPECT_EQ(stage::blockCrc(*image, 0), before);
    (*image)[0x8004] ^= 0xFF;
    EXPECT_NE(stage::blockCrc(*image, 0), before);
    EXPECT_EQ(stage::blockCrc(*image, 1), crc16Update(crc16Start, image->data() + 0x8040, 64));
}

struct ShortCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool found;
    bool done;
    std::uint8_t subject;
    std::size_t left;  // bytes left after it
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.what; }

class ShortAnswers : public testing::TestWithParam<ShortCase> {};

// A single damaged byte never makes one answer look like another.
TEST_P(ShortAnswers, AreReadOnlyWhole) {
    const ShortCase& c = GetParam();
    std::vector<std::uint8_t> bytes = c.bytes;
    const auto answer = stage::takeShortAnswer(bytes);
    ASSERT_EQ(answer.has_value(), c.found);
    if (c.found) {
        EXPECT_EQ(answer->done, c.done);
        EXPECT_EQ(answer->subject, c.subject);
    }
    EXPECT_EQ(bytes.size(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ShortAnswers,
    testing::Values(ShortCase{"block 3 taken", {0x06, 0x83, 0x7C}, true, true, 0x83, 0},
                    ShortCase{"block 3 again", {0x15, 0x83, 0x7C}, true, false, 0x83, 0},
                    ShortCase{"its index flipped", {0x06, 0x87, 0x7C}, false, false, 0, 3},
                    ShortCase{"its complement flipped", {0x06, 0x83, 0x7D}, false, false, 0, 3},
                    ShortCase{"its code flipped", {0x07, 0x83, 0x7C}, false, false, 0, 3},
                    ShortCase{"its first byte doubled", {0x06, 0x06, 0x83, 0x7C}, true, true, 0x83, 0},
                    ShortCase{"noise before it", {0x55, 0xFF, 0x06, 0x67, 0x98}, true, true, 0x67, 0},
                    ShortCase{"a lost byte, then the next answer", {0x06, 0x83, 0x06, 0x84, 0x7B}, true, true, 0x84,
                              0},
                    ShortCase{"two answers: the first is taken", {0x06, 0x83, 0x7C, 0x06, 0x84, 0x7B}, true, true,
                              0x83, 3},
                    ShortCase{"half an answer waits", {0x06, 0x83}, false, false, 0, 2}),
    NameByWhat());

std::vector<std::uint8_t> longAnswer(std::uint8_t letter, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes = {letter};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    const std::uint16_t crc = crc16Update(crc16Start, bytes.data(), bytes.size());
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

TEST(LongAnswers, AreTakenWithTheirCheckAndNeverDamaged) {
    const std::vector<std::uint8_t> good = longAnswer(0x63, {0x34, 0x12});
    std::vector<std::uint8_t> bytes = {0x00, 0x63};  // noise that begins like one
    bytes.insert(bytes.end(), good.begin(), good.end());
    const auto payload = stage::takeLongAnswer(bytes, 0x63, 2);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, (std::vector<std::uint8_t>{0x34, 0x12}));
    EXPECT_TRUE(bytes.empty());

    std::vector<std::uint8_t> damaged = good;
    damaged[1] ^= 0x10;
    EXPECT_FALSE(stage::takeLongAnswer(damaged, 0x63, 2).has_value());
    std::vector<std::uint8_t> short1 = good;
    short1.pop_back();
    EXPECT_FALSE(stage::takeLongAnswer(short1, 0x63, 2).has_value());
    EXPECT_FALSE(stage::takeLongAnswer(bytes = good, 0x68, 2).has_value()) << "another command's answer";
}

TEST(LongAnswers, TheHelloNamesTheWindowAndTheStoredEntry) {
    std::vector<std::uint8_t> bytes = longAnswer(0x70, {0x01, 0x06, 0x82, 0x10, 0x80, 0x80});
    const auto payload = stage::takeLongAnswer(bytes, stage::ping, stage::helloSize);
    ASSERT_TRUE(payload.has_value());
    const stage::Hello hello = stage::readHello(*payload);
    EXPECT_EQ(hello.version, 1);
    EXPECT_EQ(hello.window, 6);
    EXPECT_EQ(hello.entry[0], 0x82);
    EXPECT_EQ(hello.entry[1], 0x10);
    EXPECT_EQ(hello.entry[3], 0x80);
}

}  // namespace
