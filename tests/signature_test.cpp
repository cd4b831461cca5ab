// How the upload tells our bootloader, and which of its versions, from what
// the board sends after the block count; the conversation that follows; and
// the CRC-16 both sides compute.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/bootloader_commands.h"
#include "link/conversations.h"
#include "link/crc16.h"
#include "link/signature.h"
#include "support/case_name.h"

namespace {

using Kind = SignatureRead::Kind;

struct SignatureCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    Kind kind;
    const Conversation* conversation;
    std::size_t length = 0;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.what; }

class AfterTheBlockCount : public testing::TestWithParam<SignatureCase> {};

TEST_P(AfterTheBlockCount, TellsOursItsVersionAndTheConversation) {
    const SignatureCase& c = GetParam();
    const SignatureRead read = readSignature(c.bytes);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(&conversationFor(read), c.conversation);
    if (c.kind == Kind::ours) {
        EXPECT_EQ(read.length, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AfterTheBlockCount,
    testing::Values(
        SignatureCase{"nothing yet", {}, Kind::nothingYet, &unknownBootloader},
        SignatureCase{"its first byte alone", {0x43}, Kind::beginning, &unknownBootloader},
        SignatureCase{"the signature without its version", {0x43, 0x56, 0x58, 0x42}, Kind::beginning,
                      &unknownBootloader},
        SignatureCase{"version 1", {0x43, 0x56, 0x58, 0x42, 0x01}, Kind::ours, &oursVersion1, 5},
        SignatureCase{"version 1 and its first answer", {0x43, 0x56, 0x58, 0x42, 0x01, 0x06}, Kind::ours,
                      &oursVersion1, 5},
        SignatureCase{"version 2 before its status", {0x43, 0x56, 0x58, 0x42, 0x02}, Kind::beginning,
                      &unknownBootloader},
        SignatureCase{"version 2, ready", {0x43, 0x56, 0x58, 0x42, 0x02, 0x06}, Kind::ours, &oursVersion2, 6},
        SignatureCase{"version 2, write-protected", {0x43, 0x56, 0x58, 0x42, 0x02, 0x57}, Kind::ours, &oursVersion2,
                      6},
        SignatureCase{"a later version speaks version 2's conversation", {0x43, 0x56, 0x58, 0x42, 0x07, 0x06},
                      Kind::ours, &oursVersion2, 6},
        SignatureCase{"version 0 was never made", {0x43, 0x56, 0x58, 0x42, 0x00}, Kind::notOurs, &unknownBootloader},
        SignatureCase{"one answer byte", {0x06}, Kind::notOurs, &unknownBootloader},
        SignatureCase{"one byte wrong", {0x43, 0x56, 0x58, 0x43, 0x01}, Kind::notOurs, &unknownBootloader},
        SignatureCase{"an answer before the signature", {0x06, 0x43, 0x56, 0x58, 0x42, 0x01}, Kind::ours,
                      &oursVersion1, 6},
        SignatureCase{"a program's last words before version 2", {0x55, 0x55, 0x06, 0x43, 0x56, 0x58, 0x42, 0x02, 0x06},
                      Kind::ours, &oursVersion2, 9},
        SignatureCase{"its first bytes after other bytes", {0x06, 0x43, 0x56}, Kind::beginning, &unknownBootloader},
        SignatureCase{"a C that is no beginning", {0x43, 0x06}, Kind::notOurs, &unknownBootloader},
        SignatureCase{"five bytes of an unknown bootloader", {0x79, 0x79, 0x79, 0x79, 0x79}, Kind::notOurs,
                      &unknownBootloader}),
    NameByWhat());

TEST(Conversations, OnlyOursVersion2ChecksResendsAndVerifies) {
    EXPECT_EQ(unknownBootloader.blocks, BlockForm::byteByByte);
    EXPECT_EQ(unknownBootloader.answers, AnswerRule::anyByte);
    EXPECT_EQ(oursVersion1.answers, AnswerRule::acknowledgeOnly);
    EXPECT_EQ(oursVersion2.blocks, BlockForm::wholeWithCheck);
    EXPECT_EQ(oursVersion2.sendsPerBlock, 3u);
    EXPECT_EQ(oursVersion2.ending, Ending::verifyAndStart);
    EXPECT_EQ(oursVersion1.ending, Ending::resetPulse);
}

TEST(Crc16, GivesItsCheckValueAndContinuesAcrossPieces) {
    const std::string check = "123456789";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
    EXPECT_EQ(crc16Update(crc16Start, bytes, check.size()), 0x6F91u);
    EXPECT_EQ(crc16Update(crc16Update(crc16Start, bytes, 4), bytes + 4, check.size() - 4), 0x6F91u);
    EXPECT_EQ(crc16Update(crc16Start, bytes, 0), crc16Start);
}

// The board reports the area's CRC over its entry, the head bytes with the
// block count in place of the second: so must the tool compute it.
TEST(ApplicationCrc, CoversTheEntryAsStoredThenTheBlocks) {
    auto image = std::make_unique<FlashImage>();
    for (unsigned a = 0x8000; a < 0x8080; ++a) (*image)[a] = static_cast<std::uint8_t>(a * 7);
    std::vector<std::uint8_t> bytes(image->begin() + 0x8000, image->begin() + 0x8080);
    bytes[1] = 2;
    EXPECT_EQ(applicationCrc(*image, 2), crc16Update(crc16Start, bytes.data(), bytes.size()));
    bytes[1] = 1;
    EXPECT_EQ(applicationCrc(*image, 1), crc16Update(crc16Start, bytes.data(), 64));
}

// A block's check is over the block as the board's flash will hold it:
// block 1 with the count in its second byte (so the board can check it
// against its entry), the others as they are; no block's index.
TEST(BlockCheck, CoversBlockOneAsTheEntryHoldsItAndTheOthersAsSent) {
    std::vector<std::uint8_t> block(64);
    for (unsigned i = 0; i < 64; ++i) block[i] = static_cast<std::uint8_t>(0x82 + 3 * i);
    const std::uint16_t plain = crc16Update(crc16Start, block.data(), 64);
    EXPECT_EQ(blockCheck(block.data(), 2, 121), plain);
    EXPECT_EQ(blockCheck(block.data(), 121, 121), plain);
    std::vector<std::uint8_t> entry = block;
    entry[1] = 7;
    EXPECT_EQ(blockCheck(block.data(), 1, 7), crc16Update(crc16Start, entry.data(), 64));
    EXPECT_NE(blockCheck(block.data(), 1, 7), blockCheck(block.data(), 1, 8));
}

}  // namespace
