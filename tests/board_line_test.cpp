// The line between the tool and the emulated board: the faults chosen for a
// test and what a UART at the wrong speed receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_line.h"
#include "board_options.h"
#include "support/case_name.h"

namespace {

struct FaultText {
    const char* what;
    const char* text;
    bool valid;
    LineFault::Kind kind;
    LineDirection direction;
    long index;
    int bit;
};

void PrintTo(const FaultText& c, std::ostream* os) { *os << c.what; }

class LineFaultText : public testing::TestWithParam<FaultText> {};

TEST_P(LineFaultText, IsReadOrRefused) {
    const FaultText& c = GetParam();
    LineFault fault;
    ASSERT_EQ(parseLineFault(c.text, fault), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(fault.kind, c.kind);
    EXPECT_EQ(fault.direction, c.direction);
    EXPECT_EQ(fault.index, c.index);
    EXPECT_EQ(fault.bit, c.bit);
}

using K = LineFault::Kind;
using D = LineDirection;

INSTANTIATE_TEST_SUITE_P(
    Texts, LineFaultText,
    testing::Values(FaultText{"lose to the board", "lose:to-board:7", true, K::lose, D::toBoard, 7, 0},
                    FaultText{"flip to the tool", "flip:to-tool:1", true, K::flip, D::toTool, 1, 0},
                    FaultText{"flip bit 7", "flip:to-board:300:7", true, K::flip, D::toBoard, 300, 7},
                    FaultText{"duplicate", "dup:to-tool:12", true, K::duplicate, D::toTool, 12, 0},
                    FaultText{"byte 0", "lose:to-board:0", false, K::lose, D::toBoard, 0, 0},
                    FaultText{"bit 8", "flip:to-board:3:8", false, K::lose, D::toBoard, 0, 0},
                    FaultText{"a bit for a loss", "lose:to-board:3:1", false, K::lose, D::toBoard, 0, 0},
                    FaultText{"unknown kind", "swap:to-board:3", false, K::lose, D::toBoard, 0, 0},
                    FaultText{"unknown direction", "lose:board:3", false, K::lose, D::toBoard, 0, 0},
                    FaultText{"no index", "lose:to-board", false, K::lose, D::toBoard, 0, 0},
                    FaultText{"index not a number", "lose:to-board:3x", false, K::lose, D::toBoard, 0, 0}),
    NameByWhat());

std::vector<std::uint8_t> passAll(BoardLine& line, LineDirection d, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t b : bytes) {
        for (std::uint8_t x : line.pass(d, b, 57600, 57600)) out.push_back(x);
    }
    return out;
}

TEST(BoardLine, HitsTheNthByteOfItsDirectionOnlyCountingFromTheOpen) {
    BoardLine line({{K::lose, D::toBoard, 2, 0}, {K::flip, D::toTool, 1, 3}, {K::duplicate, D::toBoard, 4, 0}});
    EXPECT_EQ(passAll(line, D::toBoard, {1, 2, 3, 4, 5}), (std::vector<std::uint8_t>{1, 3, 4, 4, 5}));
    EXPECT_EQ(passAll(line, D::toTool, {0x06, 0x06}), (std::vector<std::uint8_t>{0x0E, 0x06}));
    EXPECT_EQ(passAll(line, D::toBoard, {6, 7}), (std::vector<std::uint8_t>{6, 7}));
    // The tool opens the port again: the same bytes are hit again.
    line.restart();
    EXPECT_EQ(passAll(line, D::toBoard, {1, 2, 3}), (std::vector<std::uint8_t>{1, 3}));
}

TEST(BoardLine, AByteAtTheWrongSpeedArrivesAsAnotherByte) {
    BoardLine line;
    for (int b = 0; b < 256; ++b) {
        const auto value = static_cast<std::uint8_t>(b);
        EXPECT_EQ(line.pass(D::toBoard, value, 250000, 57600), std::vector<std::uint8_t>{garbled(value)});
        EXPECT_NE(garbled(value), value);
        EXPECT_EQ(line.pass(D::toTool, value, 57600, 57600), std::vector<std::uint8_t>{value});
    }
    // A UART takes a few per cent either way (the chip's 57,143 for 57,600).
    EXPECT_TRUE(sameSpeed(57600, 57143));
    EXPECT_FALSE(sameSpeed(57600, 38400));
    EXPECT_FALSE(sameSpeed(250000, 230400));
}

TEST(BoardOptions, TakeSeveralLineFaultsTheThirdVersionAndItsWindow) {
    std::vector<std::string> args = {"emulator", "--firmware-version", "3", "--stage-window", "4", "--line-fault",
                                     "lose:to-board:9", "--line-fault", "dup:to-tool:2", "--firmware-timing"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    BoardOptions o;
    ASSERT_TRUE(parseBoardOptions(static_cast<int>(argv.size()), argv.data(), o));
    EXPECT_EQ(o.firmwareVersion, 3);
    EXPECT_EQ(o.stageWindow, 4);
    EXPECT_TRUE(o.firmwareTiming);
    ASSERT_EQ(o.lineFaults.size(), 2u);
    EXPECT_EQ(o.lineFaults[1].kind, K::duplicate);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"emulator", "--firmware-version", "4"},
                                                 std::vector<std::string>{"emulator", "--stage-window", "1"},
                                                 std::vector<std::string>{"emulator", "--line-fault", "lose"}}) {
        std::vector<std::string> copy = bad;
        std::vector<char*> v;
        for (auto& a : copy) v.push_back(a.data());
        BoardOptions rejected;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(parseBoardOptions(static_cast<int>(v.size()), v.data(), rejected)) << bad[1];
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
