// The loader's ends of a run, on the real executable with the emulated board
// as its port: exact output, exit status, nothing sent, port released.
#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/hex_text.h"
#include "support/modem_log.h"
#include "support/tool_run.h"

namespace {

struct FileCase {
    const char* what;
    std::string content;
    std::string expectedOut;  // "<file>" stands for the file's path
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.what; }

class RefusedFile : public testing::TestWithParam<FileCase> {};

TEST_P(RefusedFile, SaysWhyReleasesThePortAndSendsNothing) {
    const FileCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.write("app.ihx", c.content);
    const std::string log = dir.path() + "/modem.log";
    Emulator board;
    const RunResult r = runTool({board.port(), file}, log);
    EXPECT_EQ(r.out, replaceAll(c.expectedOut, "<file>", file));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(board.wire().empty());
    const std::vector<ModemEvent> events = readModemLog(log);
    expectReleaseAtEnd(events);
    for (const ModemEvent& e : events) EXPECT_NE(e.kind, "WRITE");
}

const std::string tooLarge = "\n ERROR: Programm stored in hex-file is too large\n\n";
const std::string noData = "Error: <file> holds no program data at 0x8000..0x9E3F\n";

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFile,
    testing::Values(
        FileCase{"one byte past 0x9E3F", hexProgram(0x9E30, 0x9E40), tooLarge},
        FileCase{"data above 64 KiB", hexRecordLine(0, {0, 1}, 4) + "\n" + hexRecordLine(0x8000, {1}) + "\n",
                 tooLarge},
        FileCase{"empty file", "", noData},
        FileCase{"only an end-of-file record", ":00000001FF\n", noData},
        FileCase{"only data below 0x8000", hexProgram(0x4000, 0x400F), noData},
        FileCase{"checksum mismatch", hexRecordLine(0x8000, {1}) + "\n:0180010002FF\n",
                 "Error: <file> line 2: checksum mismatch\n"},
        FileCase{"binary data", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\n:\x01\x02\n", 15),
                 "Error: <file> line 2: not a hexadecimal digit in column 2\n"}),
    NameByWhat());

TEST(MissingFile, IsReportedAfterTheRelease) {
    TempDir dir;
    const std::string log = dir.path() + "/modem.log";
    Emulator board;
    const RunResult r = runTool({board.port(), dir.path() + "/missing.ihx"}, log);
    EXPECT_EQ(r.out, "Error: file " + dir.path() + "/missing.ihx not found\n");
    EXPECT_EQ(r.exitCode, 1);
    expectReleaseAtEnd(readModemLog(log));
}

TEST(ReadFailure, ADirectoryEndsWith217) {
    TempDir dir;
    Emulator board;
    const RunResult r = runTool({board.port(), dir.path()});
    EXPECT_EQ(r.exitCode, 217);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "stm8_corvex: cannot read " + dir.path() + ": Is a directory\n");
}

TEST(StandardInput, AnEmptyFileNameReadsTheHexFromStdin) {
    Emulator board;
    RunOptions options;
    options.stdinText = hexProgram(0x8000, 0x8041);
    const RunResult r = runTool({board.port(), "", "notxbar"}, {}, options);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(" Bytes to write: 66\n"), std::string::npos) << r.out;
    EXPECT_EQ(board.flash().size(), 128u);
}

TEST(BelowApplication, DataBelow0x8000IsLoadedButNotSentAndSaidSo) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x4000, 0x4009) + hexProgram(0x8000, 0x8003));
    Emulator board;
    const RunResult r = runTool({board.port(), file, "notxbar"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(" Bytes to write: 4\n Warning: 10 bytes below 0x8000 are not written\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(board.flash().size(), 64u);
}

}  // namespace
