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

std::string tooLarge(const char* reach) {
    return "\n ERROR: Programm stored in hex-file is too large\n\n  The program reaches " + std::string(reach) +
           "; the application area is 0x8000..0x9E3F.\n";
}
const std::string noData =
    "Error: <file> holds no program data at 0x8000..0x9E3F\n"
    "  The file is empty or its program lies elsewhere: link the program for 0x8000.\n";
const std::string notHex =
    "Error: <file> is not an Intel HEX file\n"
    "  Give the HEX file of your build: sdcc writes one with --out-fmt-ihx, objcopy\n"
    "  with -O ihex.\n";
const std::string rebuild = "  Rebuild the file: a damaged HEX file is never written into the flash.\n";

std::string elfFile() {
    // An ELF header, then bytes of code that happen to hold colons.
    std::string elf("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0", 18);
    for (unsigned i = 0; i < 2000; ++i) elf += static_cast<char>((i * 7919u) >> 3);
    return elf + "\n:0180000001FE\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFile,
    testing::Values(
        FileCase{"one byte past 0x9E3F", hexProgram(0x9E30, 0x9E40), tooLarge("0x9E40")},
        FileCase{"a program linked for 0xA000", hexProgram(0xA000, 0xA063), tooLarge("0xA063")},
        FileCase{"a byte at 0xFFFF", hexProgram(0x8000, 0x8010) + hexRecordLine(0xFFFF, {0x42}) + "\n",
                 tooLarge("0xFFFF")},
        FileCase{"data above 64 KiB", hexRecordLine(0, {0, 1}, 4) + "\n" + hexRecordLine(0x8000, {1}) + "\n",
                 tooLarge("0x18000") + "  Its data lies above 64 KiB: the file is not a program for an STM8S103.\n"},
        FileCase{"a program for an STM32", hexRecordLine(0, {0x08, 0x00}, 4) + "\n" + hexProgram(0x0000, 0x00FF),
                 tooLarge("0x80000FF") +
                     "  Its data lies at 0x08000000 and up, where STM32 chips keep their flash: the\n"
                     "  file is for another chip. Build the program for the STM8 (sdcc -mstm8).\n"},
        FileCase{"the bootloader's own image", hexRecordLine(0x8000, {0x82, 0x00, 0x9E, 0x40}) + "\n" +
                                                   hexProgram(0x9E40, 0x9FFF),
                 tooLarge("0x9FFF") +
                     "  It holds data at 0x9E40..0x9FFF, where the bootloader lives: it looks like the\n"
                     "  bootloader's own image, which goes onto the chip once with an ST-Link (see the\n"
                     "  README), not through it.\n"},
        FileCase{"a program linked for 0x8100", hexProgram(0x8100, 0x81FF),
                 "Error: <file> has no reset vector at 0x8000\n"
                 "  Link the program for 0x8000 with its interrupt vectors (SDCC's default).\n"
                 "  Nothing was sent to the board.\n"},
        FileCase{"a first byte that is no INT", hexRecordLine(0x8000, {0xAC, 0x00, 0x80, 0x80}) + "\n",
                 "Error: <file>: the byte at 0x8000 is 0xAC, not 0x82 (INT)\n"
                 "  The chip starts a program through its reset vector, an INT at 0x8000: link\n"
                 "  the program for 0x8000 with its interrupt vectors (SDCC's default).\n"
                 "  Nothing was sent to the board.\n"},
        FileCase{"empty file", "", noData},
        FileCase{"only an end-of-file record", ":00000001FF\n", noData},
        FileCase{"only data below 0x8000", hexProgram(0x4000, 0x400F), noData},
        FileCase{"checksum mismatch", hexRecordLine(0x8000, {1}) + "\n:0180010002FF\n",
                 "Error: <file> line 2: checksum mismatch\n" + rebuild},
        FileCase{"an ELF file", elfFile(), notHex},
        FileCase{"raw binary with a NUL byte", std::string(":\x01\x02\0\x03\n", 6), notHex},
        FileCase{"text without records", "this is the C source\nint main(void) { return 0; }\n", notHex}),
    NameByWhat());

TEST(HugeInput, DevZeroIsRefusedQuickly) {
    TempDir dir;
    const std::string log = dir.path() + "/modem.log";
    Emulator board;
    const RunResult r = runTool({board.port(), "/dev/zero"}, log);
    EXPECT_EQ(r.out, "Error: /dev/zero is too large for a HEX file of this chip\n"
                     "  The whole program area (7744 bytes) fits in about 22 KB of HEX text; give the\n"
                     "  program's .ihx file.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_LT(r.seconds, 2.0);
    EXPECT_TRUE(board.wire().empty());
    expectReleaseAtEnd(readModemLog(log));
}

TEST(HugeInput, AnEndlessStreamOfRecordsIsRefusedQuickly) {
    // A HEX text that never ends, on standard input: refused at the size
    // limit, not read for ever while the port is held.
    Emulator board;
    const std::string command = "yes ':00000001FF' | \"$0\" \"$@\"";
    const RunResult r = runProcess({"/bin/bash", "-c", command, CORVEX_EXE, board.port(), ""});
    EXPECT_EQ(r.out, "Error: (standard input) is too large for a HEX file of this chip\n"
                     "  The whole program area (7744 bytes) fits in about 22 KB of HEX text; give the\n"
                     "  program's .ihx file.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_LT(r.seconds, 2.0);
    EXPECT_TRUE(board.wire().empty());
}

TEST(MissingFile, IsReportedAfterTheRelease) {
    TempDir dir;
    const std::string log = dir.path() + "/modem.log";
    Emulator board;
    const RunResult r = runTool({board.port(), dir.path() + "/missing.ihx"}, log);
    EXPECT_EQ(r.out, "Error: file " + dir.path() + "/missing.ihx not found\n"
                     "  Check its name and folder; the HEX file comes second, after the port.\n");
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

TEST(StandardInput, AnEmptyFileNameOrAHyphenReadsTheHexFromStdin) {
    for (const char* name : {"", "-"}) {
        SCOPED_TRACE(std::string("file name '") + name + "'");
        Emulator board;
        RunOptions options;
        options.stdinText = hexProgram(0x8000, 0x8041);
        const RunResult r = runTool({board.port(), name, "notxbar"}, {}, options);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find(" Bytes to write: 66\n"), std::string::npos) << r.out;
        EXPECT_EQ(board.flash().size(), 128u);
    }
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
