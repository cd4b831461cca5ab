// stm8_corvex --verify: the board's program against a HEX file, writing
// nothing. The real executable against the emulated board.
#include <gtest/gtest.h>

#include "support/hex_text.h"
#include "support/modem_log.h"
#include "support/tool_run.h"

namespace {

class Verify : public testing::Test {
protected:
    RunResult run(const std::vector<std::string>& args) {
        return runTool(args, dir.path() + "/modem.log");
    }
    TempDir dir;
    const std::string uploaded = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
};

TEST_F(Verify, TheProgramJustUploadedIsTheSame) {
    Emulator board({"--uploads", "0"});
    ASSERT_EQ(run({board.port(), uploaded, "notxbar"}).exitCode, 0);
    const std::size_t wireAfterUpload = board.wire().size();
    const RunResult r = run({"--verify", board.port(), uploaded});
    EXPECT_EQ(r.out, " Verified: 256 bytes read back from the flash match " + uploaded + "\n");
    EXPECT_EQ(r.exitCode, 0);
    // Identify: nothing else went to the board.
    std::vector<std::uint8_t> sent;
    for (const auto& b : board.wire()) sent.push_back(b.value);
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin() + static_cast<long>(wireAfterUpload), sent.end()),
              (std::vector<std::uint8_t>{0x69}));
}

TEST_F(Verify, AnotherFileIsNotTheSame) {
    Emulator board({"--uploads", "0"});
    ASSERT_EQ(run({board.port(), uploaded, "notxbar"}).exitCode, 0);
    struct Case {
        const char* what;
        std::string hex;
        std::string blocks;  // what the file gives
    };
    std::string changed = hexProgram(0x8000, 0x80FF);
    changed[25] = changed[25] == '0' ? '1' : '0';  // the byte at 0x8008
    // The one changed digit is in the first record's data; mend its checksum.
    const std::size_t lineEnd = changed.find('\n');
    std::vector<std::uint8_t> first;
    for (std::size_t i = 9; i + 2 < lineEnd; i += 2) first.push_back(static_cast<std::uint8_t>(std::stoi(changed.substr(i, 2), nullptr, 16)));
    changed.replace(0, lineEnd, hexRecordLine(0x8000, first));
    for (const Case& c : {Case{"one byte different", changed, "4 blocks (256 bytes)"},
                          Case{"one block longer", hexProgram(0x8000, 0x813F), "5 blocks (320 bytes)"}}) {
        SCOPED_TRACE(c.what);
        const std::string other = dir.write("other.ihx", c.hex);
        const RunResult r = run({"--verify", board.port(), other});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out.rfind("Error: the flash of the chip on " + board.port() + " does not hold " + other + "\n" +
                                  "  The board holds 4 blocks (256 bytes) with CRC-16 0x",
                              0),
                  0u)
            << r.out;
        EXPECT_NE(r.out.find(other + " gives " + c.blocks + " with CRC-16 0x"), std::string::npos) << r.out;
    }
}

TEST_F(Verify, ABoardWithoutAProgramHoldsNothing) {
    Emulator board;
    const RunResult r = run({"--verify", board.port(), uploaded});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Error: the flash of the chip on " + board.port() + " does not hold " + uploaded + "\n" +
                         "  The board holds no program (none uploaded yet, or an upload cut short).\n"
                         "  Nothing was written: the board keeps its old program.\n");
}

TEST_F(Verify, ABootloaderThatCannotTellIsSaidSo) {
    for (const char* kind : {"--unknown-bootloader", "--firmware-version"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> options = {kind};
        if (std::string(kind) == "--firmware-version") options.push_back("1");
        Emulator board(options);
        const RunResult r = run({"--verify", board.port(), uploaded});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Error: no bootloader of stm8_corvex (version 2 on) on " + board.port() +
                             " said what it holds\n" +
                             "  --verify cannot compare. A bootloader of another kind, or an older one, does\n"
                             "  not say; upload the file. No answer at all? stm8_corvex --probe " + board.port() +
                             "\n  checks the adapter and the wiring.\n"
                             "  Nothing was written: the board keeps its old program.\n");
        EXPECT_LT(r.seconds, 7.0);  // the reset, then 4 s for an identity that never comes
    }
}

}  // namespace
