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
    Kind kind;         // as it stands
    Kind settled;      // once nothing more came
    std::uint8_t version = 0;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.what; }

class AfterTheBlockCount : public testing::TestWithParam<SignatureCase> {};

// Nothing, one byte, or our whole signature: anything else is damage, never
// a guess.
TEST_P(AfterTheBlockCount, IsNothingOneByteOursOrDamaged) {
    const SignatureCase& c = GetParam();
    const SignatureRead read = readSignature(c.bytes);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(readAsSettled(c.bytes).kind, c.settled);
    if (c.kind == Kind::ours) {
        EXPECT_EQ(read.version, c.version);
        EXPECT_EQ(read.length, c.bytes.size());
    }
}

const std::vector<std::uint8_t> v2Ready = {0x43, 0x56, 0x58, 0x42, 0x02, 0x06};

std::vector<std::uint8_t> without(std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes.erase(bytes.begin() + static_cast<long>(at));
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AfterTheBlockCount,
    testing::Values(
        SignatureCase{"nothing", {}, Kind::nothing, Kind::nothing},
        SignatureCase{"one answer byte", {0x06}, Kind::oneByte, Kind::oneByte},
        SignatureCase{"0x15 alone is one byte too: the blocks decide", {0x15}, Kind::oneByte, Kind::oneByte},
        SignatureCase{"its first byte alone, and no more", {0x43}, Kind::beginning, Kind::oneByte},
        SignatureCase{"without its version", {0x43, 0x56, 0x58, 0x42}, Kind::beginning, Kind::damaged},
        SignatureCase{"version 1", {0x43, 0x56, 0x58, 0x42, 0x01}, Kind::ours, Kind::ours, 1},
        SignatureCase{"version 2 before its status", {0x43, 0x56, 0x58, 0x42, 0x02}, Kind::beginning, Kind::damaged},
        SignatureCase{"version 2, ready", v2Ready, Kind::ours, Kind::ours, 2},
        SignatureCase{"version 2, write-protected", {0x43, 0x56, 0x58, 0x42, 0x02, 0x57}, Kind::ours, Kind::ours, 2},
        SignatureCase{"version 3, ready", {0x43, 0x56, 0x58, 0x42, 0x03, 0x06}, Kind::ours, Kind::ours, 3},
        SignatureCase{"a status that is none", {0x43, 0x56, 0x58, 0x42, 0x02, 0x07}, Kind::damaged, Kind::damaged},
        SignatureCase{"a version this tool does not know", {0x43, 0x56, 0x58, 0x42, 0x07, 0x06}, Kind::damaged,
                      Kind::damaged},
        SignatureCase{"version 0 was never made", {0x43, 0x56, 0x58, 0x42, 0x00}, Kind::damaged, Kind::damaged},
        SignatureCase{"its C lost", without(v2Ready, 0), Kind::damaged, Kind::damaged},
        SignatureCase{"its V lost", without(v2Ready, 1), Kind::damaged, Kind::damaged},
        SignatureCase{"its X lost", without(v2Ready, 2), Kind::damaged, Kind::damaged},
        SignatureCase{"its B lost", without(v2Ready, 3), Kind::damaged, Kind::damaged},
        SignatureCase{"its version lost: the status looks like version 6", without(v2Ready, 4), Kind::damaged,
                      Kind::damaged},
        SignatureCase{"its V twice", {0x43, 0x56, 0x56, 0x58, 0x42, 0x02, 0x06}, Kind::damaged, Kind::damaged},
        SignatureCase{"its status twice", {0x43, 0x56, 0x58, 0x42, 0x02, 0x06, 0x06}, Kind::damaged, Kind::damaged},
        SignatureCase{"an answer before it", {0x06, 0x43, 0x56, 0x58, 0x42, 0x01}, Kind::damaged, Kind::damaged},
        SignatureCase{"two answer bytes", {0x06, 0x06}, Kind::damaged, Kind::damaged},
        SignatureCase{"a C that is no beginning", {0x43, 0x06}, Kind::damaged, Kind::damaged},
        SignatureCase{"five bytes of an unknown bootloader", {0x79, 0x79, 0x79, 0x79, 0x79}, Kind::damaged,
                      Kind::damaged}),
    NameByWhat());

TEST(Conversations, NoConversationTakes0x15ForTaken) {
    EXPECT_EQ(unknownBootloader.blocks, BlockForm::byteByByte);
    EXPECT_EQ(unknownBootloader.answers, AnswerRule::anyButResend);
    EXPECT_EQ(oursVersion1.answers, AnswerRule::acknowledgeOnly);
    EXPECT_EQ(oursVersion2.blocks, BlockForm::wholeWithCheck);
    EXPECT_EQ(oursVersion2.sendsPerBlock, 3u);
    EXPECT_EQ(oursVersion2.ending, Ending::verifyAndStart);
    EXPECT_EQ(oursVersion1.ending, Ending::resetPulse);
    EXPECT_EQ(oursVersion3.flow, Flow::stage);
}

TEST(Conversations, EachVersionHasItsOwn) {
    SignatureRead read;
    read.kind = Kind::ours;
    for (const auto& [version, conversation] :
         {std::pair{1, &oursVersion1}, std::pair{2, &oursVersion2}, std::pair{3, &oursVersion3}}) {
        read.version = static_cast<std::uint8_t>(version);
        EXPECT_EQ(&conversationFor(read), conversation) << "version " << version;
    }
    read.kind = Kind::oneByte;
    EXPECT_EQ(&conversationFor(read), &unknownBootloader);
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
