// The bootloader image and listing, as built: where its bytes lie, how many
// there are, and whether the code copied to RAM stays in RAM.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "firmware/intel_hex.h"
#include "firmware/listing_check.h"
#include "support/process.h"

namespace {

constexpr std::uint32_t areaFirst = 0x9E40;
constexpr std::uint32_t areaLast = 0x9FFF;
constexpr std::uint32_t entryWord = 0x9FFC;

// A value from the linker's map: "     00000040  l_RAMCODE ...".
long mapValue(const std::string& map, const std::string& name) {
    std::istringstream lines(map);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string value, symbol;
        if (words >> value >> symbol && symbol == name) return std::stol(value, nullptr, 16);
    }
    return -1;
}

TEST(BootloaderImage, HoldsOnlyTheResetVectorAndItsArea) {
    const HexContents image = readHexFile(BOOTLOADER_V2_IMAGE);
    EXPECT_TRUE(image.givenTwice.empty()) << "code grown into the entry word?";
    std::size_t inArea = 0;
    for (const auto& [address, value] : image.bytes) {
        const bool vector = address >= 0x8000 && address <= 0x8003;
        const bool area = address >= areaFirst && address <= areaLast;
        EXPECT_TRUE(vector || area) << std::hex << "byte at 0x" << address;
        if (area) ++inArea;
    }
    EXPECT_LE(inArea, 448u);
    std::printf("bootloader: %zu of 448 bytes used (entry word included)\n", inArea);
}

TEST(BootloaderImage, StartsItselfAndHoldsNoApplication) {
    const SparseImage bytes = readHexFile(BOOTLOADER_V2_IMAGE).bytes;
    // The reset vector: an INT to the bootloader's own code.
    ASSERT_EQ(bytes.count(0x8000), 1u);
    EXPECT_EQ(bytes.at(0x8000), 0x82);
    EXPECT_EQ(bytes.at(0x8001), 0x00);
    const std::uint32_t start = static_cast<std::uint32_t>(bytes.at(0x8002) << 8 | bytes.at(0x8003));
    EXPECT_GE(start, areaFirst);
    EXPECT_LT(start, entryWord);
    // The entry word of a chip that has only the bootloader: no INT there.
    for (std::uint32_t a = entryWord; a <= areaLast; ++a) {
        ASSERT_EQ(bytes.count(a), 1u);
        EXPECT_EQ(bytes.at(a), 0x00);
    }
}

// Everything after the few instructions at 0x9E40 runs from its copy in
// RAM (0x0100 on), flash programming included: no call or jump of it may
// lead back into the flash, and it must leave the stack room below 0x03FF.
TEST(BootloaderRamImage, NeverLeavesRamAndLeavesTheStackRoom) {
    const RoutineListing image = checkRoutine(readFile(BOOTLOADER_V2_LISTING), "r_start");
    for (const ListingFinding& f : image.findings) {
        ADD_FAILURE() << std::hex << "0x" << f.address << " " << f.instruction << ": " << f.why;
    }
    const std::string map = readFile(BOOTLOADER_V2_MAP);
    const long size = mapValue(map, "l_RAMCODE");
    ASSERT_GT(size, 0);
    EXPECT_EQ(static_cast<long>(image.end - image.first), size);
    // 0x0100 + size, and at least 64 bytes of stack (it needs about 16).
    EXPECT_LE(0x100 + size, 0x3FF - 64);
}

// Version 3's resident loader: the reset vector, its area, the entry word
// of a chip with only the loader, and its size.
TEST(BootloaderV3Image, ResidentHoldsOnlyTheResetVectorAndItsArea) {
    const HexContents image = readHexFile(RESIDENT_IMAGE);
    EXPECT_TRUE(image.givenTwice.empty());
    std::size_t inArea = 0;
    for (const auto& [address, value] : image.bytes) {
        const bool vector = address >= 0x8000 && address <= 0x8003;
        const bool area = address >= areaFirst && address <= areaLast;
        EXPECT_TRUE(vector || area) << std::hex << "byte at 0x" << address;
        if (area) ++inArea;
    }
    EXPECT_LE(inArea, 448u);
    std::printf("resident loader: %zu of 448 bytes used (entry word included)\n", inArea);
    EXPECT_EQ(image.bytes.at(0x8000), 0x82);
    for (std::uint32_t a = entryWord; a <= areaLast; ++a) EXPECT_EQ(image.bytes.at(a), 0x00);
}

// The address a label has in a relocated listing ("      009E40   77 sane:").
long listedLabel(const std::string& listing, const std::string& label) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string address, number, name;
        if (words >> address >> number >> name && name == label + ":" && address.size() == 6) {
            return std::stol(address, nullptr, 16);
        }
    }
    return -1;
}

// A constant as the listing shows it ("   009E40   47 RES_SANE = 0x9e40").
long listedConstant(const std::string& listing, const std::string& name) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string value, number, symbol;
        if (words >> value >> number >> symbol && symbol == name) return std::stol(value, nullptr, 16);
    }
    return -1;
}

// The stage: one run of bytes from 0x0100, at most 752 bytes (the resident
// loader's limit, below the stack), and the resident's routines it calls
// where the resident has them.
TEST(BootloaderV3Image, StageIsOneRunFrom0x0100AndCallsTheResidentWhereItIs) {
    const HexContents stage = readHexFile(STAGE_IMAGE);
    ASSERT_FALSE(stage.bytes.empty());
    EXPECT_EQ(stage.bytes.begin()->first, 0x0100u);
    EXPECT_EQ(stage.bytes.rbegin()->first - 0x0100 + 1, stage.bytes.size()) << "a gap";
    EXPECT_LE(stage.bytes.size(), 752u);
    std::printf("stage: %zu of 752 bytes\n", stage.bytes.size());
    const std::string resident = readFile(RESIDENT_LISTING);
    const std::string listing = readFile(STAGE_LISTING);
    EXPECT_EQ(listedConstant(listing, "RES_SANE"), listedLabel(resident, "sane"));
    EXPECT_EQ(listedConstant(listing, "RES_GO"), listedLabel(resident, "go"));
    EXPECT_EQ(listedLabel(resident, "sane"), 0x9E40);
}

// The check itself, on listings of routines that would fail in RAM.
struct BadRoutine {
    const char* name;
    const char* listing;
    const char* why;
};

void PrintTo(const BadRoutine& r, std::ostream* out) {
    *out << r.name;
}

class RoutineCheck : public testing::TestWithParam<BadRoutine> {};

constexpr const char* listingHead =
    "                                     30 \t.area\tRAMCODE\n"
    "      009FB6                         32 _routine:\n"
    "      009FB6 C7 50 5B         [ 1]   33 \tld\tFLASH_CR2, a\n"
    "      009FB9                         34 again:\n"
    "      009FB9 5A               [ 2]   35 \tdecw\tx\n";
constexpr const char* listingTail =
    "      009FC0 81               [ 4]   40 \tret\n"
    "      009FC1                         41 _next:\n"
    "      009FC1 CC 9F B9         [ 1]   42 \tjp\tagain\n";

const BadRoutine badRoutines[] = {
    {"AbsoluteJumpBack", "      009FBA CC 9F B9         [ 1]   36 \tjp\tagain\n", "a jump into the flash"},
    {"FarJumpBack", "      009FBA AC 00 9F B9      [ 2]   36 \tjpf\tagain\n", "a jump into the flash"},
    {"CallOut", "      009FBA CD 9E 40         [ 4]   36 \tcall\t_helper\n", "a call into the flash"},
    {"IndirectJump", "      009FBA FC               [ 1]   36 \tjp\t(x)\n", "an indirect jump"},
    {"IndirectCall", "      009FBA FD               [ 4]   36 \tcall\t(x)\n", "an indirect call"},
};

TEST_P(RoutineCheck, FindsWhatWouldNotRunFromRam) {
    const std::string listing = std::string(listingHead) + GetParam().listing + listingTail;
    const RoutineListing routine = checkRoutine(listing, "_routine");
    EXPECT_EQ(routine.first, 0x9FB6u);
    EXPECT_EQ(routine.end, 0x9FC1u);
    ASSERT_EQ(routine.findings.size(), 1u);
    EXPECT_EQ(routine.findings[0].address, 0x9FBAu);
    EXPECT_EQ(routine.findings[0].why, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(Listings, RoutineCheck, testing::ValuesIn(badRoutines),
                         [](const testing::TestParamInfo<BadRoutine>& info) { return info.param.name; });

TEST(RoutineCheckOnGoodCode, AcceptsRelativeJumpsAndCallsAndAbsoluteOnesIntoRam) {
    const std::string listing = std::string(listingHead) +
                                "      009FBA 26 FD            [ 1]   36 \tjrne\tagain\n"
                                "      009FBC CD 01 40         [ 4]   37 \tcall\tram + (x - r_start)\n" +
                                "      009FBF AD F8            [ 4]   38 \tcallr\tagain\n" + listingTail;
    EXPECT_TRUE(checkRoutine(listing, "_routine").findings.empty());
}

}  // namespace
