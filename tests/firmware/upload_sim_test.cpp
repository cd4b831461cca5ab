// The real stm8_corvex, as a separate process, uploading to the bootloader
// in the simulator through a pseudo-terminal, its DTR/RTS edges restarting
// the simulated chip as the board's wiring says: the listening window is
// met as on a board, and version 2's conversation is spoken end to end. The
// tool keeps its bounds in the chip's time (the time aid).
// Afterwards the flash is read back, the flash observer must have seen no
// rule broken, and the uploaded program must run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "firmware/firmware_images.h"
#include "firmware/sim_board.h"
#include "support/modem_log.h"
#include "support/tool_run.h"

using namespace firmware;

namespace {

struct Upload {
    RunResult result;
    double simSeconds = 0;  // from the tool's start to its end
    long wholeBlockWrites = 0;  // blocks written as version 2 sends them: 64 bytes and 2 check bytes at once
};

// The chip runs as fast as the machine allows and the tool, under the time
// aid, reads the chip's time for every bound it keeps: a machine busy with
// other work slows both alike, and the conversation stays the same.
SimBoard::Options underTheTimeAid() {
    SimBoard::Options options;
    options.paced = false;
    return options;
}

// Runs the tool against `board` until it ends.
Upload upload(SimBoard& board, const std::string& hexFile, Wiring wiring) {
    const std::string log = board.folder() + "/modem.log";
    board.wire(log, wiring);
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + MODEM_AID_LIB + ":" + SIM_TIME_AID, preloadAsanOptions(),
                   "MODEM_AID_LOG=" + log, std::string(SIM_TIME_FILE_VARIABLE) + "=" + board.timeFile()};
    // The bar's output is large; a file never fills up while the board runs.
    options.stdoutFile = board.folder() + "/tool.out";
    options.timeoutSeconds = 120;
    Upload u;
    const double from = board.simSeconds();
    Child tool({CORVEX_EXE, board.port(), hexFile}, options);
    EXPECT_TRUE(board.runUntil([&] { return tool.hasExited(); }, 110)) << "the tool did not end";
    u.result = tool.wait();
    u.result.out = readFile(options.stdoutFile);
    u.simSeconds = board.simSeconds() - from;
    for (const ModemEvent& e : readModemLog(log)) {
        if (e.kind == "WRITE" && e.extra == 66) ++u.wholeBlockWrites;
    }
    return u;
}

// The flash after an upload of `application`: the bootloader's vector and
// code as built, the application behind the vector, its entry stored (the
// block count in its second byte); no flash rule broken on the way.
void expectStored(SimBoard& board, const SparseImage& application) {
    for (const FlashViolation& f : board.flashViolations()) {
        ADD_FAILURE() << "flash rule broken: " << flashRuleText(f.rule) << "\n" << f.where;
    }
    const SparseImage stored = storedApplication(application);
    const SparseImage bootloader = readHexFile(BOOTLOADER_V2_IMAGE).bytes;
    const std::vector<std::uint8_t> sent = sentBytes(application);
    const std::vector<std::uint8_t> flash = board.read(applicationFirst, flashLast);
    for (std::uint32_t a = applicationFirst; a <= flashLast; ++a) {
        const std::size_t i = a - applicationFirst;
        // Flash the bootloader's image leaves out reads as erased (0x00).
        const auto own = bootloader.find(a);
        std::uint8_t expected = 0x00;
        if (a < applicationFirst + 4) {
            expected = own->second;
        } else if (i < sent.size()) {
            expected = sent[i];
        } else if (a >= entryWord) {
            expected = stored.at(a);
        } else if (inBootloader(a) && own != bootloader.end()) {
            expected = own->second;
        }
        ASSERT_EQ(flash[i], expected) << "at 0x" << std::hex << a;
    }
}

class ToolUpload : public testing::TestWithParam<Wiring> {};

const Wiring wirings[] = {{false, true}, {false, false}, {true, true}, {true, false}};

// Whichever line is wired and whatever the adapter's polarity, the chip
// restarts on one of the tool's edges and its window catches the command
// byte; after `67` the new program starts at once.
TEST_P(ToolUpload, ReachesTheBootloaderAndStartsTheNewProgram) {
    SimBoard board({BOOTLOADER_V2_IMAGE}, underTheTimeAid());
    ASSERT_TRUE(board.runFor(0.02));
    const SparseImage hello = readHexFile(HELLO_IMAGE).bytes;
    const Upload u = upload(board, HELLO_IMAGE, GetParam());
    EXPECT_EQ(u.result.exitCode, 0) << u.result.out << u.result.err;
    const long blocks = static_cast<long>(sentBytes(hello).size() + 63) / 64;
    EXPECT_EQ(u.wholeBlockWrites, blocks) << "the tool did not take the signature";
    EXPECT_GE(board.resets(), 1);
    const double end = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, end); }, 10)) << "the new program does not run";
    expectStored(board, hello);
}

INSTANTIATE_TEST_SUITE_P(Wirings, ToolUpload, testing::ValuesIn(wirings),
                         [](const testing::TestParamInfo<Wiring>& info) { return info.param.name(); });

// 121 blocks, each taken back to back from the tool's single write of 66
// bytes, over an application that is running and talking when the tool
// starts; the area CRC of the whole area comes within the tool's 2 s.
TEST(ToolUploadFull, ReplacesARunningApplication) {
    TempDir folder;
    const SparseImage hello = readHexFile(HELLO_IMAGE).bytes;
    const SparseImage full = filledToTheEnd(hello);
    const std::string fullHex = writeHex(folder.path(), "full.ihx", full);
    SimBoard board({BOOTLOADER_V2_IMAGE, writeHex(folder.path(), "stored.ihx", storedApplication(hello))},
                   underTheTimeAid());
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, 0); }, 10)) << "the old program does not run";

    const Upload u = upload(board, fullHex, Wiring{false, true});
    EXPECT_EQ(u.result.exitCode, 0) << u.result.out << u.result.err;
    EXPECT_EQ(u.wholeBlockWrites, 121);
    const std::size_t figure = u.result.out.find("Flashing time:");
    std::printf("full upload (121 blocks): the tool took %.2f s, %.2f s of simulated time (simulated/wall "
                "%.2f); tool: %s\n",
                u.result.seconds, u.simSeconds, board.simToWall(),
                figure == std::string::npos ? "" : u.result.out.substr(figure, u.result.out.find('s', figure + 15) - figure + 1).c_str());
    const double end = board.simSeconds();
    ASSERT_TRUE(board.runUntil([&] { return saysHello(board, end); }, 10)) << "the new program does not run";
    expectStored(board, full);
}

}  // namespace
