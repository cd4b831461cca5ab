// Whole uploads: the real executable against the emulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "console/progress_bar.h"
#include "link/crc16.h"
#include "support/case_name.h"
#include "support/hex_text.h"
#include "support/modem_log.h"
#include "support/terminal_model.h"
#include "support/tool_run.h"

namespace {

// The bootloaders the tool speaks to, as the emulated board plays them.
struct Bootloader {
    const char* name;
    std::vector<std::string> options;
    enum Kind { oursV2, oursV1, unknown } kind;
};

const Bootloader oursV2{"ours, version 2", {}, Bootloader::oursV2};
const Bootloader oursV1{"ours, version 1", {"--firmware-version", "1"}, Bootloader::oursV1};
const Bootloader unknown{"a bootloader the tool does not know", {"--unknown-bootloader"}, Bootloader::unknown};

struct ProgramCase {
    const char* what;
    std::vector<std::pair<unsigned, unsigned>> ranges;  // patternByte data from first to last
    int byteCount;
    unsigned blockCount;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.what; }

std::string openingLines(int byteCount) {
    return "corvex_stm8 v0.1\n(c) 2026 the stm8_corvex authors\n\n Bytes to write: " + std::to_string(byteCount) + "\n";
}

const std::string closingLines = "\n Flashing time: Fs  \n\n stm8_corvex done, thank you\n";

std::string closingLinesVerified(int byteCount) {
    return "\n Flashing time: Fs  \n\n Verified: " + std::to_string(byteCount) +
           " bytes read back from the flash match\n stm8_corvex done, thank you\n";
}

std::string closingFor(const Bootloader& b, int byteCount) {
    return b.kind == Bootloader::oursV2 ? closingLinesVerified(byteCount) : closingLines;
}

// What the bar writes for a whole upload, with the figures as F.
std::string barBytes(int byteCount, unsigned blockCount) {
    std::string bytes = "\n Writing |" + emptyBarCells(51) + "\r";
    const auto total = static_cast<std::uint16_t>(byteCount);
    for (unsigned done = 1; done <= 64 * blockCount; ++done) {
        if (auto filled = barRedrawFill(total, static_cast<std::uint16_t>(done), 50)) {
            bytes += "\r\x1b[10C" + std::string(*filled + 1U, '#') + "\r\x1b[61C" +
                     barStatusText(barPercent(total, static_cast<std::uint16_t>(done)), "F");
        }
        bytes += "\r";
    }
    return bytes + "\r\r\x1b[60C 100% Fs  \n";
}

std::string hexOf(const ProgramCase& c) {
    std::string text;
    for (const auto& [first, last] : c.ranges) text += hexProgram(first, last);
    return text;
}

std::vector<std::uint8_t> imageOf(const ProgramCase& c) {
    std::vector<std::uint8_t> image(64 * c.blockCount, 0);
    for (const auto& [first, last] : c.ranges) {
        for (unsigned a = first; a <= last; ++a) image[a - 0x8000] = patternByte(a);
    }
    return image;
}

// The bytes the tool must send, as the board received them.
std::vector<std::uint8_t> expectedWire(const Bootloader& b, const std::vector<std::uint8_t>& image) {
    const auto blocks = static_cast<std::uint8_t>(image.size() / 64);
    std::vector<std::uint8_t> wire = {0x75, image[0], image[1], image[2], image[3], blocks};
    for (unsigned k = 0; k < blocks; ++k) {
        const std::uint8_t* block = image.data() + 64 * k;
        wire.insert(wire.end(), block, block + 64);
        if (b.kind != Bootloader::oursV2) continue;
        // Over the block as the flash holds it: block 1's second byte is the
        // entry's, the block count.
        std::vector<std::uint8_t> held(block, block + 64);
        if (k == 0) held[1] = blocks;
        const std::uint16_t crc = crc16Update(crc16Start, held.data(), 64);
        wire.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        wire.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    if (b.kind == Bootloader::oursV2) wire.push_back(0x67);  // start, once the flash's CRC matched
    return wire;
}

// How the bytes were handed to the driver: the six handshake bytes one by
// one, then a block per write (with its check bytes for version 2, then the
// start byte) or, to an unknown bootloader, a byte per write.
std::vector<long> expectedWrites(const Bootloader& b, unsigned blocks) {
    std::vector<long> writes(6, 1);
    switch (b.kind) {
        case Bootloader::oursV2:
            writes.insert(writes.end(), blocks, 66);
            writes.push_back(1);
            break;
        case Bootloader::oursV1: writes.insert(writes.end(), blocks, 64); break;
        case Bootloader::unknown: writes.insert(writes.end(), 64 * blocks, 1); break;
    }
    return writes;
}

std::vector<std::uint8_t> wireValues(const Emulator& board) {
    std::vector<std::uint8_t> wire;
    for (const auto& b : board.wire()) wire.push_back(b.value);
    return wire;
}

class WholeUpload : public testing::TestWithParam<ProgramCase> {};

// The same program to each bootloader, with and without the bar: the bytes on
// the wire, in the flash and on the console are exact.
TEST_P(WholeUpload, WireFlashAndConsoleAreExact) {
    const ProgramCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexOf(c));
    const std::vector<std::uint8_t> image = imageOf(c);
    for (const Bootloader& b : {oursV2, oursV1, unknown}) {
        for (const bool bar : {false, true}) {
            SCOPED_TRACE(std::string(b.name) + (bar ? ", bar" : ""));
            const std::string log = dir.path() + "/modem.log";
            ::unlink(log.c_str());
            Emulator board(b.options);
            std::vector<std::string> args = {board.port(), file};
            if (!bar) args.push_back("notxbar");
            const RunResult r = runTool(args, log);
            ASSERT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(board.waitExit(5000), 0);
            EXPECT_EQ(wireValues(board), expectedWire(b, image));
            EXPECT_EQ(board.flash(), image);
            std::vector<long> writes;
            for (const ModemEvent& e : readModemLog(log)) {
                if (e.kind == "WRITE") writes.push_back(e.extra);
            }
            EXPECT_EQ(writes, expectedWrites(b, c.blockCount));
            const std::string middle = bar ? barBytes(c.byteCount, c.blockCount) : " please wait...\n";
            EXPECT_EQ(withoutFigures(r.out), openingLines(c.byteCount) + middle + closingFor(b, c.byteCount));
            EXPECT_EQ(r.err, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, WholeUpload,
    testing::Values(ProgramCase{"highest byte at 0x8003", {{0x8000, 0x8003}}, 4, 1},
                    ProgramCase{"highest byte at 0x803F", {{0x8000, 0x803F}}, 64, 1},
                    ProgramCase{"highest byte at 0x8040", {{0x8000, 0x8040}}, 65, 2},
                    ProgramCase{"highest byte at 0x9E3F", {{0x8000, 0x9E3F}}, 7744, 121},
                    ProgramCase{"a gap from the vector to 0x8100", {{0x8000, 0x8003}, {0x8100, 0x8123}}, 292, 5}),
    NameByWhat());


// A slow way back (Bluetooth, a network bridge, an FTDI latency timer raised
// by hand) brings our bootloader's signature late: after the handshake's
// receives, during block 1, after it. It is recognised whenever it comes, and
// no block goes out before the one before it was answered (the board exits
// with 3 if one did).
struct LatencyCase {
    const char* what;
    const char* latencyUs;
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.what; }

class SlowWayBack : public testing::TestWithParam<LatencyCase> {};

TEST_P(SlowWayBack, OurBootloaderIsRecognisedAndEveryBlockWaitsForItsAnswer) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    std::vector<std::uint8_t> image(256);
    for (unsigned a = 0; a < 256; ++a) image[a] = patternByte(0x8000 + a);
    for (const Bootloader& b : {oursV2, oursV1}) {
        SCOPED_TRACE(b.name);
        const std::string log = dir.path() + "/modem.log";
        ::unlink(log.c_str());
        std::vector<std::string> options = b.options;
        options.insert(options.end(), {"--answer-latency-us", GetParam().latencyUs});
        Emulator board(options);
        const RunResult r = runTool({board.port(), file, "notxbar"}, log);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(board.waitExit(5000), 0);
        EXPECT_EQ(board.flash(), image);
        EXPECT_EQ(withoutFigures(r.out), openingLines(256) + " please wait...\n" + closingFor(b, 256));
        // From block 2 on, each block goes out whole; block 1 too unless the
        // signature came after it had begun.
        long whole = 0;
        for (const ModemEvent& e : readModemLog(log)) whole += e.kind == "WRITE" && e.extra >= 64 ? 1 : 0;
        EXPECT_GE(whole, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Latencies, SlowWayBack,
                         testing::Values(LatencyCase{"none", "0"}, LatencyCase{"10 ms", "10000"},
                                         LatencyCase{"an FTDI at 16 ms", "16000"}, LatencyCase{"30 ms", "30000"},
                                         LatencyCase{"40 ms", "40000"}, LatencyCase{"120 ms", "120000"},
                                         LatencyCase{"250 ms", "250000"}),
                         NameByWhat());

// Our version 2 erases its old entry after the status and reads nothing
// meanwhile: block 1 waits 25 ms more than the receives after the count.
TEST(Handshake, OursVersion2GetsTimeToEraseItsEntryBeforeBlock1) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x807F));
    const std::string log = dir.path() + "/modem.log";
    Emulator board;
    const RunResult r = runTool({board.port(), file, "notxbar"}, log);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<ModemEvent> writes;
    for (const ModemEvent& e : readModemLog(log)) {
        if (e.kind == "WRITE") writes.push_back(e);
    }
    ASSERT_GE(writes.size(), 7u);
    EXPECT_EQ(writes[6].extra, 66);
    EXPECT_GE(msBetween(writes[5], writes[6]), 25.0 + 25.0);
}

// A bootloader the tool does not know gets the conversation it always had:
// one byte per write, each pause at least as long as before.
TEST(Handshake, PausesAreAtLeastAsLongAsTheProtocolNeeds) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x807F));
    const std::string log = dir.path() + "/modem.log";
    Emulator board({"--unknown-bootloader"});
    const RunResult r = runTool({board.port(), file, "notxbar"}, log);
    ASSERT_EQ(r.exitCode, 0);
    const auto wire = board.wire();
    ASSERT_EQ(wire.size(), 6u + 128u);
    // The pauses, timed where the bytes leave the tool: one write per byte.
    std::vector<ModemEvent> writes;
    for (const ModemEvent& e : readModemLog(log)) {
        if (e.kind == "WRITE") writes.push_back(e);
    }
    ASSERT_EQ(writes.size(), 6u + 128u);
    for (const ModemEvent& w : writes) EXPECT_EQ(w.extra, 1);
    EXPECT_GE(msBetween(writes[0], writes[1]), 10.0);  // command byte, 5 ms, answer, 5 ms
    EXPECT_GE(msBetween(writes[1], writes[2]), 5.0);
    EXPECT_GE(msBetween(writes[2], writes[3]), 5.0);
    EXPECT_GE(msBetween(writes[3], writes[4]), 5.0);
    EXPECT_GE(msBetween(writes[4], writes[5]), 25.0);  // after the fourth head byte
    EXPECT_GE(msBetween(writes[5], writes[6]), 25.0);  // after the count: 5 ms, then four receives with 5 ms

    // The lines: both on after the open; a full reset pulse before the first
    // byte; at least 10 ms after the last byte the second pulse; then release.
    const std::vector<ModemEvent> edges = lineEdges(readModemLog(log), false, false);
    // open: RTS on, DTR on; two pulses of 4 edges each; release: RTS off, DTR off.
    ASSERT_EQ(edges.size(), 2u + 8u + 2u);
    EXPECT_TRUE(edges[1].dtr && edges[1].rts);
    EXPECT_LT(edges[5].ns, wire.front().ns);
    EXPECT_GE(static_cast<double>(edges[6].ns - wire.back().ns) / 1e6, 150.0 + 10.0 - 1.0);
    for (std::size_t first : {2u, 6u}) {
        EXPECT_TRUE(!edges[first].dtr && edges[first].rts);
        EXPECT_GE(msBetween(edges[first], edges[first + 1]), 150.0);
        EXPECT_GE(msBetween(edges[first + 1], edges[first + 2]), 150.0);
        EXPECT_TRUE(edges[first + 2].dtr && !edges[first + 2].rts);
        EXPECT_GE(msBetween(edges[first + 2], edges[first + 3]), 150.0);
        EXPECT_TRUE(edges[first + 3].dtr && edges[first + 3].rts);
    }
    EXPECT_TRUE(!edges[10].rts && edges[10].dtr);
    EXPECT_TRUE(!edges[11].rts && !edges[11].dtr);
}

// Targets that answer in other ways get the same conversation.
struct AnswerCase {
    const char* what;
    const Bootloader* bootloader;
    std::vector<std::string> options;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

class OddAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(OddAnswers, SameWireSameConsole) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80C0));
    const Bootloader& b = *GetParam().bootloader;
    std::vector<std::string> options = b.options;
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    Emulator board(options);
    const RunResult r = runTool({board.port(), file, "notxbar"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(withoutFigures(r.out), openingLines(193) + " please wait...\n" + closingFor(b, 193));
    EXPECT_EQ(board.wire().size(), b.kind == Bootloader::oursV2 ? wireSizeOfOurs(4) : 6u + 4 * 64u);
    EXPECT_EQ(board.waitExit(5000), 0);
}

// The board exits with 3 when a block began before the previous one was
// answered: a doubled or late answer must not stand in for the next one.
INSTANTIATE_TEST_SUITE_P(
    Targets, OddAnswers,
    testing::Values(AnswerCase{"several answer bytes", &unknown, {"--answer-count", "3"}},
                    AnswerCase{"seven answer bytes, more than the handshake takes", &unknown, {"--answer-count", "7"}},
                    AnswerCase{"answers 0x00", &unknown, {"--answer-value", "0x00"}},
                    AnswerCase{"answers 0xFF", &unknown, {"--answer-value", "0xFF"}},
                    AnswerCase{"slow flash writes", &oursV2, {"--ack-delay-ms", "20"}},
                    AnswerCase{"slow flash writes, version 1", &oursV1, {"--ack-delay-ms", "20"}},
                    AnswerCase{"two bytes answering every block", &oursV2, {"--ack-count", "2", "--ack-delay-ms", "20"}},
                    AnswerCase{"two bytes answering every block, version 1", &oursV1,
                               {"--ack-count", "2", "--ack-delay-ms", "20"}},
                    AnswerCase{"unknown bootloader, two bytes answering every block", &unknown,
                               {"--ack-count", "2", "--ack-delay-ms", "20"}},
                    AnswerCase{"unknown bootloader, 100 ms writes", &unknown, {"--ack-delay-ms", "100"}}),
    NameByWhat());

// What a board may send on its own around the reset is thrown away; the
// upload goes on.
struct ChattyCase {
    const char* what;
    std::vector<std::string> options;
};

void PrintTo(const ChattyCase& c, std::ostream* os) { *os << c.what; }

class ChattyBoard : public testing::TestWithParam<ChattyCase> {};

TEST_P(ChattyBoard, IsSilencedByTheResetAndWritten) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80C0));
    const std::string log = dir.path() + "/modem.log";
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"--modem-log", log});
    Emulator board(options);
    const RunResult r = runTool({board.port(), file, "notxbar"}, log);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(withoutFigures(r.out), openingLines(193) + " please wait...\n" + closingLinesVerified(193));
    EXPECT_EQ(board.waitExit(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ChattyBoard,
    testing::Values(ChattyCase{"300-byte burst during the reset", {"--burst-after-open-ms", "350"}},
                    ChattyCase{"3000-byte burst during the reset", {"--burst-after-open-ms", "350", "--burst-bytes", "3000"}},
                    ChattyCase{"application printing until the reset", {"--app-chatter"}}),
    NameByWhat());

// Targets that fail: each ends with its message, exit 1, within its bound.
struct FailingCase {
    const char* what;
    std::vector<std::string> options;
    bool bar;
    std::string lastLines;  // the end of standard output; <port> for the port
    double mostSeconds;
    std::vector<std::string> env;  // for the modem-line aid
};

void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.what; }

class FailingTarget : public testing::TestWithParam<FailingCase> {};

TEST_P(FailingTarget, EndsWithItsMessageAndReleasesThePort) {
    const FailingCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x813F));
    const std::string log = dir.path() + "/modem.log";
    Emulator board(c.options);
    std::vector<std::string> args = {board.port(), file};
    if (!c.bar) args.push_back("notxbar");
    RunOptions options;
    options.env = c.env;
    const RunResult r = runTool(args, log, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_LT(r.seconds, c.mostSeconds);
    const std::string expected = replaceAll(replaceAll(c.lastLines, "<port>", board.port()), "<file>", file);
    ASSERT_GE(r.out.size(), expected.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected) << r.out;
    if (c.bar) {
        // The message stands on a line of its own, under the bar.
        const std::string errorLine = expected.substr(expected.find("Error:"));
        const std::vector<std::string> screen = renderTerminal(r.out);
        EXPECT_NE(std::find(screen.begin(), screen.end(), errorLine.substr(0, errorLine.find('\n'))), screen.end())
            << r.out;
    }
    expectReleaseAtEnd(readModemLog(log));
}

// What the board holds, the last lines of every failure.
const std::string keepsOld = "  Nothing was written: the board keeps its old program.\n";
const std::string mayHaveErased =
    "  The board may have erased its old program; it then waits in its\n"
    "  bootloader for the next upload.\n";
const std::string erasedNotStored =
    "  The old program is erased, the new one not stored: the board waits in\n"
    "  its bootloader for the next upload.\n";
const std::string partlyWritten =
    "  The old program may be erased and part of the new one written: upload\n"
    "  again before you use the board.\n";

const std::string noAnswer =
    "Error: no answer from the bootloader on <port>\n"
    "  Is the board connected to this port, is its bootloader installed,\n"
    "  and do the adapter's DTR and RTS lines reach its reset?\n"
    "  stm8_corvex --probe <port> checks each step.\n" + keepsOld;

const std::string notAcknowledged =
    "Error: block 3 of 5 was not acknowledged\n"
    "  The board stopped answering while its flash was written: check its power\n"
    "  supply and the cable (a short one, GND connected), then upload again.\n";

const std::string talking =
    "Error: the board on <port> talks like a running program, not a bootloader\n"
    "  Did the reset restart it? DTR or RTS must reach NRST (see the README).\n"
    "  stm8_corvex --probe <port> tries each line; --reset=manual lets\n"
    "  you press the board's reset button.\n" + keepsOld;

std::string refused(const char* block, const char* answer) {
    return std::string("Error: block ") + block + " of 5 was refused by the bootloader (answer " + answer + ")\n" +
           "  Its answer was not the bootloader's: noise on the line? Check the cable\n"
           "  (short, GND connected) and upload again.\n";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FailingTarget,
    testing::Values(
        FailingCase{"never answers", {"--no-answer"}, false, noAnswer, 6.0, {}},
        FailingCase{"never answers with the bar", {"--no-answer"}, true, noAnswer, 6.0, {}},
        FailingCase{"stops acknowledging", {"--stop-acking-after", "2"}, false,
                    " please wait...\n" + notAcknowledged + mayHaveErased, 6.0, {}},
        FailingCase{"stops acknowledging under the bar", {"--stop-acking-after", "2"}, true,
                    "\n" + notAcknowledged + mayHaveErased, 6.0, {}},
        FailingCase{"unknown bootloader stops acknowledging", {"--unknown-bootloader", "--stop-acking-after", "2"},
                    false, " please wait...\n" + notAcknowledged + partlyWritten, 6.0, {}},
        // The board talks a byte a millisecond; on a loaded machine the
        // process that plays it can still pause for longer than the quiet
        // the tool looks for, so the line's count of waiting bytes is kept
        // from falling to 0 as well.
        FailingCase{"keeps sending", {"--chatter"}, false,
                    "Error: the board on <port> kept sending for 2 s without a pause\n"
                    "  A program on the board talks without a break and the board was not restarted\n"
                    "  into its bootloader: check that DTR or RTS reaches NRST (see the README), or\n"
                    "  use --reset=manual and press the board's reset button.\n" + keepsOld,
                    6.0, {"MODEM_AID_ENDLESS_INPUT=1"}},
        FailingCase{"vanishes mid-upload", {"--vanish-after", "2"}, true,
                    "\nError: lost the connection to <port> (adapter unplugged?)\n"
                    "  Plug the adapter in again and repeat the upload.\n" + mayHaveErased,
                    3.0, {}},
        // The reset's first wait until sent never ends: the message comes
        // after the 2 s bound, not never.
        FailingCase{"adapter that does not send", {}, false,
                    "Error: the adapter on <port> does not send\n  Unplug it and plug it in again.\n" + keepsOld, 3.5,
                    {"MODEM_AID_STUCK_DRAIN=1"}},
        // No bootloader at all, yet every step answered.
        FailingCase{"TX joined to RX", {"--echo"}, false,
                    "Error: <port> sends back what it receives: no bootloader answered\n"
                    "  TX is joined to RX (a jumper), or a program echoes. The adapter's TXD goes\n"
                    "  to the board's RX (PD6), its RXD to the board's TX (PD5).\n" + keepsOld,
                    3.0, {}},
        FailingCase{"a program printing while NRST is not wired", {"--printing-app"}, false, talking, 4.0, {}},
        FailingCase{"more than a bootloader says", {"--unknown-bootloader", "--answer-count", "9"}, false, talking,
                    3.0, {}},
        // Our bootloader's own refusals.
        FailingCase{"write-protected", {"--write-protected"}, false,
                    "Error: the chip on <port> is write-protected (UBC option byte)\n"
                    "  Clear the UBC option byte with OpenOCD over SWIM (see the README).\n" + mayHaveErased,
                    3.0, {}},
        // Version 2's check does not name the block: block 3 sent again after
        // its 06 was read as 15 is taken as block 4, and the board's count
        // runs out a block early. Never "done", and never a word that the
        // board holds nothing of the new program.
        FailingCase{"an acknowledgement read as a request to send again", {"--ack-read-as-nak", "3"}, false,
                    " please wait...\n"
                    "Error: block 5 of 5 was not acknowledged\n"
                    "  The board stopped answering while its flash was written: check its power\n"
                    "  supply and the cable (a short one, GND connected), then upload again.\n" + partlyWritten,
                    5.0, {}},
        // The last block's 06 read as 15: the board takes the block sent
        // again for commands, and a 0x67 among its bytes stores the entry of
        // a program that is whole. The failure must not rule that out.
        FailingCase{"the last acknowledgement read as a request to send again", {"--ack-read-as-nak", "5"}, false,
                    " please wait...\n"
                    "Error: block 5 of 5 was not acknowledged\n"
                    "  The board stopped answering while its flash was written: check its power\n"
                    "  supply and the cable (a short one, GND connected), then upload again.\n"
                    "  The board may hold the new program, or only part of it: upload again\n"
                    "  before you use the board.\n",
                    5.0, {}},
        FailingCase{"a block fails its check every time", {"--corrupt-block", "3", "--bad-sends", "3"}, false,
                    " please wait...\n"
                    "Error: block 3 of 5 failed its check 3 times\n"
                    "  The line to <port> is unreliable: check the cable (short, GND\n"
                    "  connected) and upload again.\n" + partlyWritten,
                    4.0, {}},
        FailingCase{"the flash does not hold what was sent", {"--flash-differs"}, true,
                    "\nError: the flash of the chip on <port> does not hold what was sent\n"
                    "  Upload again; if it happens again, the flash may be worn out.\n" + mayHaveErased,
                    3.0, {}},
        FailingCase{"the start is not confirmed", {"--refuse-start"}, false,
                    " please wait...\n"
                    "Error: the chip on <port> did not confirm storing the new program\n"
                    "  It answered 0x15.\n"
                    "  The new program is in the flash, checked, but its storing was not\n"
                    "  confirmed: stm8_corvex --verify <port> <file> tells.\n",
                    3.0, {}},
        FailingCase{"an answer that is not ours", {"--answer-value", "0x42"}, false,
                    " please wait...\n" + refused("1", "0x42") + mayHaveErased, 3.0, {}},
        FailingCase{"an answer that is not ours, version 1", {"--firmware-version", "1", "--answer-value", "0x00"},
                    false, " please wait...\n" + refused("1", "0x00") + partlyWritten, 3.0, {}},
        FailingCase{"an unknown bootloader asking for a block again", {"--unknown-bootloader", "--answer-value",
                    "0x15"}, false, " please wait...\n" + refused("1", "0x15") + partlyWritten, 3.0, {}}),
    NameByWhat());

TEST(OnATerminal, TheLastBarLineIsWhatThePersonSees) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x8FFE));  // 4095 bytes
    Emulator board;
    RunOptions options;
    options.stdoutOnTerminal = true;
    const RunResult r = runTool({board.port(), file}, {}, options);
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> screen = renderTerminal(r.out);
    const auto bar = std::find_if(screen.begin(), screen.end(),
                                  [](const std::string& line) { return line.rfind(" Writing |", 0) == 0; });
    ASSERT_NE(bar, screen.end()) << r.out;
    EXPECT_EQ(withoutFigures(*bar), " Writing |" + std::string(50, '#') + " 100% Fs  ");
    EXPECT_EQ(bar->at(60), ' ');  // column 61
}

// A terminal narrower than the bar's line gets a shorter bar that stays on
// one line; the figures fit as well.
TEST(OnATerminal, ANarrowTerminalGetsAShorterBarOnOneLine) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x8FFE));
    for (const unsigned short columns : {static_cast<unsigned short>(40), static_cast<unsigned short>(60),
                                         static_cast<unsigned short>(74)}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        Emulator board;
        RunOptions options;
        options.stdoutOnTerminal = true;
        options.terminalColumns = columns;
        const RunResult r = runTool({board.port(), file}, {}, options);
        EXPECT_EQ(r.exitCode, 0);
        const std::vector<std::string> screen = renderTerminal(r.out, columns);
        const auto bar = std::find_if(screen.begin(), screen.end(),
                                      [](const std::string& line) { return line.rfind(" Writing |", 0) == 0; });
        ASSERT_NE(bar, screen.end()) << r.out;
        const std::size_t width = columns - 25u;
        // A last redraw at 100 % leaves one blank more behind the final text.
        std::string shown = withoutFigures(*bar);
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        EXPECT_EQ(shown, " Writing |" + std::string(width, '#') + " 100% Fs");
        EXPECT_LE(bar->size(), columns);
        // The line after the bar is the empty one before the time: nothing
        // of the bar wrapped onto it.
        ASSERT_NE(bar + 1, screen.end());
        EXPECT_EQ(*(bar + 1), "");
    }
}

RunOptions withModemAid(const std::string& log, std::vector<std::string> more = {}) {
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + MODEM_AID_LIB, preloadAsanOptions(), "MODEM_AID_LOG=" + log};
    options.env.insert(options.env.end(), more.begin(), more.end());
    return options;
}

// Every signal whose default ends the process releases the port first, then
// ends the run by that signal.
TEST(Interrupt, ReleasesThePortAndEndsByTheSignal) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x9E3F));
    const std::string log = dir.path() + "/modem.log";
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        SCOPED_TRACE(strsignal(signalNumber));
        Emulator board({"--ack-delay-ms", "20"});
        RunOptions options = withModemAid(log);
        options.stdoutOnTerminal = true;  // every line shows at once
        Child tool({CORVEX_EXE, board.port(), file, "notxbar"}, options);
        ASSERT_TRUE(tool.waitForOutput(" please wait...", 5000));
        ::usleep(100000);
        ::kill(tool.pid(), signalNumber);
        const RunResult r = tool.wait();
        EXPECT_EQ(r.signal, signalNumber);
        EXPECT_NE(r.out.find("Error: interrupted"), std::string::npos);
        expectReleaseAtEnd(readModemLog(log));
        ::unlink(log.c_str());
    }
}

// A wedged adapter can take seconds for each control transfer of the
// release; the signal still ends the run soon.
// Ctrl-C says what the board holds, as every failure does: nothing was
// written while the tool waits for an answer that never comes, or for the
// reset button; once our bootloader (version 2) took blocks, its old program
// is gone.
struct InterruptCase {
    const char* what;
    std::vector<std::string> board;
    std::vector<std::string> options;
    std::string waitFor;  // on standard output, before the signal
    int thenMs;           // and this long
    std::string holds;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.what; }

class InterruptedUpload : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptedUpload, SaysWhatTheBoardHolds) {
    const InterruptCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x9E3F));
    const std::string log = dir.path() + "/modem.log";
    Emulator board(c.board);
    RunOptions options = withModemAid(log);
    options.stdoutOnTerminal = true;
    std::vector<std::string> args = {CORVEX_EXE};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {board.port(), file, "notxbar"});
    Child tool(args, options);
    ASSERT_TRUE(tool.waitForOutput(c.waitFor, 5000));
    ::usleep(static_cast<useconds_t>(c.thenMs) * 1000);
    ::kill(tool.pid(), SIGINT);
    const RunResult r = tool.wait();
    EXPECT_EQ(r.signal, SIGINT);
    const std::string end = "\nError: interrupted\n" + c.holds;
    ASSERT_GE(r.out.size(), end.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
    expectReleaseAtEnd(readModemLog(log));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptedUpload,
    // The command byte goes out 0.7 s after the start, after the reset.
    testing::Values(InterruptCase{"waiting for the command's answer", {"--no-answer"}, {}, "", 1500, keepsOld},
                    InterruptCase{"waiting for the reset button", {"--button-after-ms", "60000"}, {"--reset=manual"},
                                  "Press the board's reset button now", 300, keepsOld},
                    InterruptCase{"in the blocks of ours, version 2", {"--ack-delay-ms", "20"}, {}, " please wait...",
                                  300, mayHaveErased}),
    NameByWhat());

TEST(Interrupt, AReleaseThatHangsIsCutShort) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x9E3F));
    const std::string log = dir.path() + "/modem.log";
    Emulator board({"--ack-delay-ms", "20"});
    RunOptions options = withModemAid(log, {"MODEM_AID_STUCK_RELEASE=1"});
    options.stdoutOnTerminal = true;
    Child tool({CORVEX_EXE, board.port(), file, "notxbar"}, options);
    ASSERT_TRUE(tool.waitForOutput(" please wait...", 5000));
    const double killedAt = monotonicSeconds();
    ::kill(tool.pid(), SIGTERM);
    const RunResult r = tool.wait();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_LT(monotonicSeconds() - killedAt, 4.0);
}

// Ctrl-Z, or a background job touching the terminal, must not stop the tool
// in the middle of the conversation: the bootloader would give up, and the
// rest of a block would go to one that listens for a new command.
TEST(JobControl, StopSignalsDoNotStopTheUpload) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x87FF));
    const std::string log = dir.path() + "/modem.log";
    Emulator board({"--ack-delay-ms", "20"});
    RunOptions options = withModemAid(log);
    options.stdoutOnTerminal = true;
    options.timeoutSeconds = 15;
    Child tool({CORVEX_EXE, board.port(), file, "notxbar"}, options);
    ASSERT_TRUE(tool.waitForOutput(" please wait...", 5000));
    for (const int signalNumber : {SIGTSTP, SIGTTIN, SIGTTOU}) ::kill(tool.pid(), signalNumber);
    const RunResult r = tool.wait();
    EXPECT_FALSE(r.timedOut) << "the tool stopped";
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::vector<std::uint8_t> image(32 * 64);
    for (unsigned a = 0; a < image.size(); ++a) image[a] = patternByte(0x8000 + a);
    EXPECT_EQ(board.flash(), image);
}

// The elapsed time comes from a clock that a clock setting does not move.
TEST(ElapsedTime, AClockSetBackDoesNotShow) {
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    const std::string log = dir.path() + "/modem.log";
    Emulator board;
    const RunResult r = runTool({board.port(), file}, log, withModemAid(log, {"MODEM_AID_CLOCK_STEP=-3600"}));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::size_t at = r.out.find(" Flashing time: ");
    ASSERT_NE(at, std::string::npos);
    const double seconds = std::stod(r.out.substr(at + 16));
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(r.out.find("-0"), std::string::npos) << r.out;
}

// Where no signal may be queued, the wait until sent cannot use its timer:
// it is bounded all the same, and an upload still works.
TEST(DrainBound, HoldsWithoutATimer) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    const std::string log = dir.path() + "/modem.log";
    {
        Emulator board;
        const RunResult r = runProcess({"/usr/bin/prlimit", "--sigpending=0", CORVEX_EXE, board.port(), file, "notxbar"},
                                       withModemAid(log));
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
    {
        Emulator board;
        const RunResult r = runProcess({"/usr/bin/prlimit", "--sigpending=0", CORVEX_EXE, board.port(), file, "notxbar"},
                                       withModemAid(log, {"MODEM_AID_STUCK_DRAIN=1"}));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Error: the adapter on " + board.port() + " does not send\n  Unplug it and plug it in again.\n" +
                             "  Nothing was written: the board keeps its old program.\n");
        EXPECT_LT(r.seconds, 4.0);
    }
}

// The process's child in the parent's view of pids, waiting up to 5 s.
pid_t childOf(pid_t parent) {
    for (int i = 0; i < 500; ++i) {
        const std::string children =
            readFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        if (!children.empty()) return static_cast<pid_t>(std::stol(children));
        ::usleep(10000);
    }
    return -1;
}

TEST(Interrupt, AsPidOneOfAContainerItStillEndsAndReleasesThePort) {
    // The first process of a pid namespace ignores a signal whose action is
    // the default: raising it again is not enough to end the run.
    if (::geteuid() != 0) GTEST_SKIP() << "a new pid namespace needs root";
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x9E3F));
    const std::string log = dir.path() + "/modem.log";
    Emulator board({"--ack-delay-ms", "20"});
    RunOptions options;
    options.env = {std::string("LD_PRELOAD=") + MODEM_AID_LIB, preloadAsanOptions(), "MODEM_AID_LOG=" + log};
    Child unshare({"/usr/bin/unshare", "--pid", "--fork", CORVEX_EXE, board.port(), file, "notxbar"}, options);
    const pid_t tool = childOf(unshare.pid());
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(unshare.waitForOutput(" please wait...", 5000));
    ::usleep(100000);
    ::kill(tool, SIGTERM);
    const RunResult r = unshare.wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_NE(r.out.find("Error: interrupted"), std::string::npos);
    expectReleaseAtEnd(readModemLog(log));
    EXPECT_LT(board.flash().size(), 121u * 64u) << "the upload went on after the signal";
}

}  // namespace
