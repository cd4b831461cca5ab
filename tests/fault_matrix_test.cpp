// Every conversation under every single fault on the line: each byte lost,
// flipped or doubled, in each direction, and each answer turned into 15
// ("send again"), at each position of a 3-block
// upload, run by the tool's own code against the emulated board on a
// virtual clock (tools/conversation_check.h). Whatever happens, the tool
// says "done" only when the board holds the program, and a failure names
// what the board may hold; no wait runs on without end.
#include <gtest/gtest.h>

#include "conversation_check.h"
#include "support/case_name.h"

namespace {

struct MatrixCase {
    const char* what;
    BoardKind board;
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.what; }

class FaultMatrix : public testing::TestWithParam<MatrixCase> {};

const char* kindName(VirtualFault::Kind kind) {
    switch (kind) {
        case VirtualFault::Kind::lose: return "lost";
        case VirtualFault::Kind::flip: return "flipped";
        case VirtualFault::Kind::duplicate: return "doubled";
        case VirtualFault::Kind::insert: return "joined";
        case VirtualFault::Kind::delay: return "late";
        case VirtualFault::Kind::replace: return "turned into 15";
    }
    return "";
}

TEST_P(FaultMatrix, EveryOutcomeIsDoneOrATruthfulFailure) {
    ConversationCase base;
    base.board = GetParam().board;
    base.blocks = 3;
    const ConversationResult clean = runConversation(base);
    ASSERT_EQ(clean.outcome.status, UploadStatus::done) << "without a fault";
    ASSERT_EQ(clean.untruth, "");
    long done = 0;
    long failed = 0;
    for (const bool toBoard : {true, false}) {
        const std::size_t count = toBoard ? clean.bytesToBoard : clean.bytesToTool;
        for (std::size_t index = 0; index < count; ++index) {
            for (const auto kind : {VirtualFault::Kind::lose, VirtualFault::Kind::flip, VirtualFault::Kind::duplicate,
                                    VirtualFault::Kind::replace}) {
                // An answer turned into 15 (send again): on the way back.
                if (kind == VirtualFault::Kind::replace && toBoard) continue;
                ConversationCase c = base;
                VirtualFault f;
                f.kind = kind;
                f.toBoard = toBoard;
                f.index = index;
                f.value = kind == VirtualFault::Kind::replace ? 0x15 : 0x10;
                c.faults = {f};
                const ConversationResult r = runConversation(c);
                (r.outcome.status == UploadStatus::done ? done : failed) += 1;
                EXPECT_EQ(r.untruth, "") << "byte " << index << (toBoard ? " to the board " : " to the tool ")
                                         << kindName(kind);
            }
        }
    }
    RecordProperty("done", std::to_string(done));
    RecordProperty("failed", std::to_string(failed));
    std::printf("%s: %ld faults, %ld uploads done, %ld failed truthfully\n", GetParam().what, done + failed, done,
                failed);
}

INSTANTIATE_TEST_SUITE_P(Conversations, FaultMatrix,
                         testing::Values(MatrixCase{"a bootloader the tool does not know", BoardKind::unknown},
                                         MatrixCase{"ours, version 1", BoardKind::version1},
                                         MatrixCase{"ours, version 2", BoardKind::version2},
                                         MatrixCase{"ours, version 3", BoardKind::version3}),
                         NameByWhat());

// Version 3, six blocks, three of them each damaged once on the way to the
// board: each is answered 15 and sent again with the one behind it, and
// taken. Damage that meets different blocks is no reason to give up, however
// many blocks meet it.
TEST(ScatteredFaults, Version3SendsEachDamagedBlockAgainAndIsDone) {
    ConversationCase c;
    c.board = BoardKind::version3;
    c.blocks = 6;
    const ConversationResult clean = runConversation(c);
    ASSERT_EQ(clean.outcome.status, UploadStatus::done);
    // To the board, at the end: the blocks in order, 67 bytes each, then 63,
    // 67 and 73, 3 bytes each. A byte in the middle of blocks 1, 3 and 5,
    // each moved on by what the damage before it sent again.
    const std::size_t firstBlock = clean.bytesToBoard - 9 - 67 * c.blocks;
    std::size_t sentAgain = 0;
    for (const std::size_t block : {1, 3, 5}) {
        VirtualFault f;
        f.kind = VirtualFault::Kind::flip;
        f.toBoard = true;
        f.index = firstBlock + 67 * block + 10 + sentAgain;
        f.value = 0x10;
        c.faults.push_back(f);
        const ConversationResult r = runConversation(c);
        EXPECT_EQ(r.outcome.status, UploadStatus::done) << c.faults.size() << " blocks damaged";
        EXPECT_EQ(r.untruth, "");
        EXPECT_GT(r.bytesToBoard, clean.bytesToBoard + sentAgain) << "block " << block << " was not sent again";
        sentAgain = r.bytesToBoard - clean.bytesToBoard;
    }
}

}  // namespace
