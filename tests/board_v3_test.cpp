// Our bootloader's version 3 as the emulated board plays it, driven
// in-process by a scripted host on a virtual clock: the resident loader's
// window, handshake and stage transfer, and the stage's frames, window of
// blocks, flash and entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/case_name.h"
#include "support/stage_frames.h"
#include "support/virtual_host.h"

namespace {

using namespace std::chrono_literals;
using Time = VirtualHost::Time;

// The window the stage names in its hello, as the firmware ships it.
const std::uint8_t shippedWindow = static_cast<std::uint8_t>(BoardOptions{}.stageWindow);

BoardOptions v3Options() {
    BoardOptions o;
    o.firmwareVersion = 3;
    o.listenWindowMs = 1000;
    return o;
}

// Any stage does: the board acts as ours would.
const Bytes stageCode = [] {
    Bytes code(400);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 31 + 5);
    return code;
}();

// The image the board holds at power-up in most cases: 4 blocks, its entry
// sane (INT 0x8080... is inside 4 blocks).
const Bytes storedImage = programImage(4, 1);

std::uint16_t addressOf(const Bytes& image) {
    return static_cast<std::uint16_t>(image[2] << 8 | image[3]);
}

Bytes entryOf(const Bytes& image) {
    return {image[0], static_cast<std::uint8_t>(image.size() / 64), image[2], image[3]};
}

Bytes entryOnChip(BootloaderModel& board) {
    const auto e = board.storedEntry();
    return {e.begin(), e.end()};
}

Bytes areaOnChip(BootloaderModel& board, std::size_t blocks) {
    const std::uint8_t* area = board.chip().data(ChipFlash::base);
    return {area, area + 64 * blocks};
}

// The image as the chip holds it once stored: its own vector in front.
Bytes asOnChip(Bytes image) {
    std::copy(ChipFlash::bootloaderVector.begin(), ChipFlash::bootloaderVector.end(), image.begin());
    return image;
}

// The CRC of block k of `image` as 68 reports it (block 0 from its fifth byte).
Bytes blockCrc(const Bytes& image, unsigned k) {
    const std::size_t from = k == 0 ? 4 : 0;
    return crcBytes(image.data() + 64 * k + from, 64 - from);
}

class Stage : public testing::Test {
protected:
    void SetUp() override { options.storedImage = storedImage; }

    VirtualHost& host() {
        if (!host_) host_ = std::make_unique<VirtualHost>(options);
        return *host_;
    }
    BootloaderModel& board() { return host().board(); }

    // From the power-up to the stage's 06 for an upload of `image`.
    void startStage(const Bytes& image) {
        host().send({0x75});
        ASSERT_EQ(host().receive(1, 50ms), Bytes{0x06});
        host().send(handshakeOf(image));
        ASSERT_EQ(host().receive(6, 50ms), signatureV3 + Bytes{0x06});
        host().send(stageOf(stageCode));
        ASSERT_EQ(host().receive(1, 50ms), Bytes{0x06});
        ASSERT_TRUE(board().stageRunning());
    }

    // A frame and its answer of `size` bytes.
    Bytes ask(const Bytes& frameBytes, std::size_t size, std::chrono::milliseconds limit = 500ms) {
        host().send(frameBytes);
        return host().receive(size, limit);
    }

    void switchToFast() {
        ASSERT_EQ(ask(frame(0x72, {0x01}), 3), doneFor(0x72));
        host().wait(1ms);
        ASSERT_EQ(board().uartBaud(), 250000);
        host().hostBaud = 250000;
    }

    // Blocks `ks` of `image` with up to `window` of them unanswered, as the
    // host does: the next goes when an 06 comes. The answers, in order.
    std::vector<Bytes> sendBlocks(const Bytes& image, const std::vector<unsigned>& ks, unsigned window) {
        std::vector<Bytes> answers;
        Bytes arrived;
        std::size_t next = 0;
        unsigned outstanding = 0;
        while (answers.size() < ks.size()) {
            while (next < ks.size() && outstanding < window) {
                host().send(blockFrame(image, ks[next++]));
                ++outstanding;
            }
            arrived = arrived + host().received();
            if (arrived.size() < 3) arrived = arrived + host().receive(3 - arrived.size(), 2s);
            if (arrived.size() < 3) {
                ADD_FAILURE() << "a block's answer did not come";
                break;
            }
            answers.emplace_back(arrived.begin(), arrived.begin() + 3);
            arrived.erase(arrived.begin(), arrived.begin() + 3);
            --outstanding;
        }
        return answers;
    }

    BoardOptions options = v3Options();

private:
    std::unique_ptr<VirtualHost> host_;
};

// ---- the resident loader ----------------------------------------------------

TEST_F(Stage, TheResidentAnswersTheHandshakeTakesTheStageAndWritesNothing) {
    const Bytes image = programImage(3);
    startStage(image);
    EXPECT_FALSE(board().flashTouched());
    EXPECT_EQ(entryOnChip(board()), entryOf(storedImage));
    EXPECT_EQ(board().uartBaud(), 57600);
    // The stage's hello: its version, its window and the entry as the flash holds it.
    EXPECT_EQ(ask(frame(0x70), 9), withCrc(Bytes{0x70, 0x01, shippedWindow} + entryOf(storedImage)));
}

TEST_F(Stage, AWriteProtectedChipAnswers57AndListensOnInTheSameWindow) {
    options.writeProtected = true;
    host().send({0x75});
    EXPECT_EQ(host().receive(1, 50ms), Bytes{0x06});
    host().send(handshakeOf(programImage(2)));
    EXPECT_EQ(host().receive(6, 50ms), signatureV3 + Bytes{0x57});
    host().send({0x75});
    EXPECT_EQ(host().receive(1, 50ms), Bytes{0x06}) << "not listening again";
    host().runUntil(host().start() + 999ms);
    EXPECT_FALSE(board().programRunning());
    host().runUntil(host().start() + 1001ms);
    EXPECT_EQ(board().runningProgram(), addressOf(storedImage)) << "the window did not end at 1 s";
    EXPECT_FALSE(board().flashTouched());
}

struct RefusalCase {
    const char* what;
    Bytes handshake;
    bool violation;  // the tool never sends it
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

// Nothing is answered or touched; the loader listens on, and the window it
// is in still ends at 1 s.
TEST_P(Refusal, AnswersNothingTouchesNothingAndListensOn) {
    BoardOptions options = v3Options();
    options.storedImage = storedImage;
    VirtualHost host(options);
    host.send({0x75});
    ASSERT_EQ(host.receive(1, 50ms), Bytes{0x06});
    host.send(GetParam().handshake);
    EXPECT_EQ(host.receive(1, 200ms), Bytes{});
    EXPECT_EQ(host.board().violation(), GetParam().violation);
    host.send({0x75});
    EXPECT_EQ(host.receive(1, 50ms), Bytes{0x06});
    host.runUntil(host.start() + 1001ms);
    EXPECT_EQ(host.board().runningProgram(), addressOf(storedImage));
    EXPECT_FALSE(host.board().flashTouched());
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, Refusal,
    testing::Values(RefusalCase{"first head byte not INT", {0x00, 0x01, 0x80, 0x10, 0x02}, false},
                    RefusalCase{"first head byte 0x83", {0x83}, false},
                    RefusalCase{"block count 0", {0x82, 0x00, 0x80, 0x10, 0x00}, true},
                    RefusalCase{"block count 122", {0x82, 0x00, 0x80, 0x10, 122}, true}),
    NameByWhat());

struct WindowCase {
    const char* what;
    Bytes every100ms;  // what a device on the UART says, from the reset on
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.what; }

class Window : public testing::TestWithParam<WindowCase> {};

// The window is 1 s in all: no byte holds it open, not even the command
// byte or the identify byte.
TEST_P(Window, EndsOneSecondAfterTheResetWhateverComes) {
    BoardOptions options = v3Options();
    options.storedImage = storedImage;
    VirtualHost host(options);
    for (int i = 0; i < 10; ++i) {
        host.runUntil(host.start() + i * 100ms);
        host.send(GetParam().every100ms);
    }
    host.runUntil(host.start() + 999ms);
    EXPECT_FALSE(host.board().programRunning());
    host.runUntil(host.start() + 1000ms);
    EXPECT_EQ(host.board().runningProgram(), addressOf(storedImage));
    // The program runs: the command byte is not answered any more.
    host.received();
    host.send({0x75});
    EXPECT_EQ(host.receive(1, 200ms), Bytes{});
    EXPECT_FALSE(host.board().flashTouched());
}

INSTANTIATE_TEST_SUITE_P(
    Talk, Window,
    testing::Values(WindowCase{"silence", {}},
                    WindowCase{"a peer's text", {'h', 'e', 'l', 'l', 'o', '\r', '\n'}},
                    WindowCase{"the command byte u", {0x75}},
                    WindowCase{"the identify byte i", {0x69}},
                    WindowCase{"u and a handshake begun", {0x75, 0x82, 0x00}}),
    NameByWhat());

// The loader names itself to identify, so --verify and --probe can tell it
// before any handshake, and its window goes on as if nothing came.
TEST(ResidentWindow, IdentifyIsAnsweredWithTheSignatureAndTheWindowGoesOn) {
    for (const bool writeProtected : {false, true}) {
        SCOPED_TRACE(writeProtected ? "write-protected" : "writable");
        BoardOptions options = v3Options();
        options.storedImage = storedImage;
        options.writeProtected = writeProtected;
        VirtualHost host(options);
        host.runUntil(host.start() + 900ms);
        host.send({0x69});
        EXPECT_EQ(host.receive(6, 20ms), Bytes({0x43, 0x56, 0x58, 0x42, 0x03, static_cast<std::uint8_t>(writeProtected ? 0x57 : 0x06)}));
        host.runUntil(host.start() + 1000ms);
        EXPECT_EQ(host.board().runningProgram(), addressOf(storedImage));
        EXPECT_FALSE(host.board().flashTouched());
    }
}

TEST(ResidentWindow, WithoutASaneEntryTheLoaderListensForEver) {
    struct Case {
        const char* what;
        Bytes head;
    };
    for (const Case& c : {Case{"no INT", {0x00, 0x00, 0x80, 0x10}},
                          Case{"an address beyond its blocks", {0x82, 0x00, 0x80, 0x80}},
                          Case{"an address below 0x8000", {0x82, 0x00, 0x7F, 0xFF}}}) {
        SCOPED_TRACE(c.what);
        BoardOptions options = v3Options();
        options.storedImage = programImage(2);
        std::copy(c.head.begin(), c.head.end(), options.storedImage.begin());
        VirtualHost host(options);
        host.runUntil(host.start() + 5s);
        EXPECT_FALSE(host.board().programRunning());
        host.send({0x75});
        EXPECT_EQ(host.receive(1, 50ms), Bytes{0x06});
    }
}

TEST_F(Stage, AStageThatDoesNotCheckIsAnswered15OnceTheLineIsQuiet) {
    struct Case {
        const char* what;
        Bytes sent;
    };
    Bytes badCrc = stageOf(stageCode);
    badCrc.back() ^= 0x01;
    Bytes tooLong = {0x81, 0x02};  // 641
    tooLong.insert(tooLong.end(), 643, 0x11);
    for (const Case& c : {Case{"a bad CRC", badCrc}, Case{"length 0", {0x00, 0x00, 0x12, 0x34}},
                          Case{"length 641", tooLong}}) {
        SCOPED_TRACE(c.what);
        VirtualHost h(options);
        h.send({0x75});
        h.send(handshakeOf(programImage(2)));
        ASSERT_EQ(h.receive(7, 50ms), Bytes{0x06} + signatureV3 + Bytes{0x06});
        h.send(c.sent);
        const Time last = h.now();
        EXPECT_EQ(h.receive(1, 99ms), Bytes{}) << "answered before 100 ms of quiet";
        h.runUntil(last + 101ms);
        const auto late = h.arrivals();
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].value, 0x15);
        EXPECT_EQ(late[0].at - last, 100ms);
        // The stage is waited for again.
        h.send(stageOf(stageCode));
        EXPECT_EQ(h.receive(1, 50ms), Bytes{0x06});
        EXPECT_TRUE(h.board().stageRunning());
    }
}

TEST_F(Stage, ASilentSecondAfterTheStatusMeansListeningWithANewWindow) {
    host().runUntil(host().start() + 900ms);
    host().send({0x75});
    host().send(handshakeOf(programImage(2)));
    ASSERT_EQ(host().receive(7, 50ms), Bytes{0x06} + signatureV3 + Bytes{0x06});
    const Time status = host().now();
    // The first window (ending at 1 s) no longer counts.
    host().runUntil(status + 999ms);
    EXPECT_FALSE(board().programRunning());
    // One second of silence: listening, a window of its own.
    host().runUntil(status + 1000ms + 999ms);
    EXPECT_FALSE(board().programRunning());
    host().runUntil(status + 2001ms);
    EXPECT_EQ(board().runningProgram(), addressOf(storedImage));
}

// ---- the stage's commands ------------------------------------------------------

TEST_F(Stage, TheRateSwitchAnswersAtTheOldSpeedThenRunsAt250000) {
    options.firmwareTiming = true;
    startStage(programImage(2));
    host().send(frame(0x72, {0x01}));
    const auto answer = host().receive(3, 50ms);
    ASSERT_EQ(answer, doneFor(0x72));
    EXPECT_EQ(board().uartBaud(), 250000);
    host().hostBaud = 250000;
    host().send(frame(0x70));
    host().runUntil(host().now() + 5ms);
    const auto ping = host().arrivals();
    ASSERT_EQ(ping.size(), 9u);
    Bytes values;
    for (const auto& a : ping) values.push_back(a.value);
    EXPECT_EQ(values, withCrc(Bytes{0x70, 0x01, shippedWindow} + entryOf(storedImage)));
    // Each byte a character time at 250,000 baud (11 bits, 44 us) after the one before.
    EXPECT_EQ(ping[1].at - ping[0].at, std::chrono::nanoseconds(44000));
    // Still fast after 300 ms while good frames come; back to 57,600 after 300 ms without.
    host().wait(250ms);
    EXPECT_EQ(ask(frame(0x70), 9).size(), 9u);
    host().wait(250ms);
    EXPECT_EQ(board().uartBaud(), 250000);
    host().wait(51ms);
    EXPECT_EQ(board().uartBaud(), 57600);
}

TEST_F(Stage, ARateRequestLostOnTheWayLeavesBothAt57600) {
    // The rate frame's second byte is lost: the frame stops short.
    const long before = 1 + 5 + static_cast<long>(stageOf(stageCode).size());
    options.lineFaults = {{LineFault::Kind::lose, LineDirection::toBoard, before + 2, 0}};
    startStage(programImage(2));
    host().send(frame(0x72, {0x01}));
    const Time sent = host().now();
    EXPECT_EQ(host().receive(3, 200ms), againFor(0x72));
    EXPECT_GE(host().now() - sent, 100ms) << "answered before the frame's gap";
    EXPECT_EQ(board().uartBaud(), 57600);
    EXPECT_EQ(ask(frame(0x72, {0x01}), 3), doneFor(0x72));
    EXPECT_EQ(board().uartBaud(), 250000);
}

TEST_F(Stage, ARateAnswerLostOnTheWayBackIsFoundAgainAfter300ms) {
    // The 06 of the rate's answer is lost: the host stays at 57,600.
    options.lineFaults = {{LineFault::Kind::lose, LineDirection::toTool, 1 + 6 + 1 + 1, 0}};
    startStage(programImage(2));
    EXPECT_EQ(ask(frame(0x72, {0x01}), 3, 50ms), Bytes({0x72, 0x8D}));
    EXPECT_EQ(board().uartBaud(), 250000);
    // The host's ping at 57,600 reaches the stage at 250,000 as garbage,
    // and the stage's 15 comes back as garbage too.
    const Bytes pingFrame = frame(0x70);
    const Bytes answer = ask(pingFrame, 3, 100ms);
    const std::uint8_t first = garbled(pingFrame[0]);
    EXPECT_EQ(answer, Bytes({garbled(0x15), garbled(first), garbled(static_cast<std::uint8_t>(~first))}));
    // The host goes back to 57,600, keeps quiet for 400 ms and pings again.
    host().wait(400ms);
    EXPECT_EQ(board().uartBaud(), 57600);
    EXPECT_EQ(ask(frame(0x70), 9), withCrc(Bytes{0x70, 0x01, shippedWindow} + entryOf(storedImage)));
}

TEST_F(Stage, APingAnswerLostAt250000SendsBothBackTo57600) {
    // The first byte of the answer to the ping at 250,000 baud is lost.
    options.lineFaults = {{LineFault::Kind::lose, LineDirection::toTool, 1 + 6 + 1 + 3 + 1, 0}};
    startStage(programImage(2));
    switchToFast();
    EXPECT_EQ(ask(frame(0x70), 9, 50ms).size(), 8u);
    // The answer did not come: the host goes back to 57,600 and keeps quiet
    // for 400 ms; by then the stage is back too.
    host().hostBaud = 57600;
    host().wait(400ms);
    EXPECT_EQ(board().uartBaud(), 57600);
    EXPECT_EQ(ask(frame(0x70), 9), withCrc(Bytes{0x70, 0x01, shippedWindow} + entryOf(storedImage)));
}

TEST_F(Stage, BlockCrcsAreOfTheFlashAsItIsBlockZeroWithoutTheVector) {
    startStage(programImage(4));
    Bytes expected = {0x68};
    for (unsigned k = 0; k < 4; ++k) expected = expected + blockCrc(storedImage, k);
    EXPECT_EQ(ask(frame(0x68, {0x00, 0x04}), 11), withCrc(expected));
    // Blocks the stored program does not reach: as the flash holds them (erased).
    const Bytes erased(64, 0);
    EXPECT_EQ(ask(frame(0x68, {0x78, 0x01}), 5), withCrc(Bytes{0x68} + crcBytes(erased.data(), 64)));
    // first + count beyond 121: not done.
    EXPECT_EQ(ask(frame(0x68, {0x78, 0x02}), 3), againFor(0x68));
}

TEST_F(Stage, EraseTheEntryOnceAndSayDoneWhenTheFlashHasFinished) {
    options.firmwareTiming = true;
    startStage(programImage(4));
    host().send(frame(0x65));
    const Time sent = host().now();
    EXPECT_EQ(host().receive(3, 50ms), doneFor(0x65));
    EXPECT_GE(host().now() - sent, 6ms);
    EXPECT_EQ(entryOnChip(board()), Bytes(4, 0));
    EXPECT_EQ(board().wordsProgrammed(), 1);
    // Erased already: nothing written again.
    EXPECT_EQ(ask(frame(0x65), 3), doneFor(0x65));
    EXPECT_EQ(board().wordsProgrammed(), 1);
    // No program now: the start is refused and the stage stays.
    EXPECT_EQ(ask(frame(0x73), 3), againFor(0x73));
    EXPECT_TRUE(board().stageRunning());
}

// The upload as the contract lays it out: only the blocks that differ are
// written, the entry is erased before the first and written last.
TEST_F(Stage, AnUploadWritesOnlyTheBlocksThatDifferWithTheEntryFirstErasedAndLastWritten) {
    Bytes image = storedImage;
    for (std::size_t i = 128; i < 192; ++i) image[i] ^= 0x5A;  // block 2 differs
    startStage(image);
    switchToFast();
    Bytes crcs = ask(frame(0x68, {0x00, 0x04}), 11);
    ASSERT_EQ(crcs.size(), 11u);
    std::vector<unsigned> differing;
    for (unsigned k = 0; k < 4; ++k) {
        if (!std::equal(crcs.begin() + 1 + 2 * k, crcs.begin() + 3 + 2 * k, blockCrc(image, k).begin())) {
            differing.push_back(k);
        }
    }
    EXPECT_EQ(differing, std::vector<unsigned>{2});
    EXPECT_EQ(ask(frame(0x65), 3), doneFor(0x65));
    EXPECT_EQ(sendBlocks(image, differing, 6), std::vector<Bytes>{doneFor(0x82)});
    // A block the flash holds already is taken without a write.
    EXPECT_EQ(sendBlocks(image, {0, 1, 3}, 6), (std::vector<Bytes>{doneFor(0x80), doneFor(0x81), doneFor(0x83)}));
    EXPECT_EQ(ask(frame(0x63), 5), withCrc(Bytes{0x63} + areaCrcOf(image)));
    EXPECT_EQ(ask(frame(0x67), 3), doneFor(0x67));
    EXPECT_EQ(ask(frame(0x73), 3), doneFor(0x73));
    EXPECT_EQ(board().runningProgram(), addressOf(image));
    EXPECT_EQ(areaOnChip(board(), 4), asOnChip(image));
    EXPECT_EQ(entryOnChip(board()), entryOf(image));
    const auto& ops = board().chip().operations();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].kind, ChipFlash::Kind::word);
    EXPECT_EQ(ops[0].address, ChipFlash::entryAddress);
    EXPECT_EQ(ops[1].kind, ChipFlash::Kind::block);
    EXPECT_EQ(ops[1].address, 0x8080);
    EXPECT_EQ(ops[2].kind, ChipFlash::Kind::word);
    EXPECT_EQ(ops[2].address, ChipFlash::entryAddress);
    // The program runs: nothing is heard until a reset.
    host().hostBaud = 57600;
    host().send({0x75});
    EXPECT_EQ(host().receive(1, 100ms), Bytes{});
    host().reset();
    host().send({0x75});
    EXPECT_EQ(host().receive(1, 50ms), Bytes{0x06});
}

TEST_F(Stage, TheEntryIsErasedBeforeTheFirstBlockWrittenEvenWithout65) {
    options.firmwareTiming = true;
    const Bytes image = programImage(4, 7);
    startStage(image);
    host().send(blockFrame(image, 1));
    const Time sent = host().now();
    EXPECT_EQ(host().receive(3, 100ms), doneFor(0x81));
    // The entry's erase (6 ms) came first.
    EXPECT_GE(host().now() - sent, 6ms);
    const auto& ops = board().chip().operations();
    ASSERT_GE(ops.size(), 1u);
    EXPECT_EQ(ops[0].address, ChipFlash::entryAddress);
    EXPECT_EQ(entryOnChip(board()), Bytes(4, 0));
    // A reset now: no program is started after the window.
    host().wait(10ms);
    host().reset();
    host().runUntil(host().start() + 2s);
    EXPECT_FALSE(board().programRunning());
}

TEST_F(Stage, BlockZeroGoesAsTheWordsThatDifferAndNeverTouchesTheVector) {
    Bytes image = storedImage;
    image[0] = 0x82;
    image[1] = 0x00;
    image[8] ^= 0xFF;   // word 2
    image[61] ^= 0xFF;  // word 15
    startStage(image);
    EXPECT_EQ(sendBlocks(image, {0}, 6), std::vector<Bytes>{doneFor(0x80)});
    const auto& ops = board().chip().operations();
    ASSERT_EQ(ops.size(), 3u);  // the entry's erase, then two words
    EXPECT_EQ(ops[1].address, 0x8008);
    EXPECT_EQ(ops[2].address, 0x803C);
    EXPECT_EQ(board().wordsProgrammed(), 3);
    EXPECT_EQ(board().blocksProgrammed(), 0);
    EXPECT_EQ(areaOnChip(board(), 1), asOnChip(Bytes(image.begin(), image.begin() + 64)));
}

TEST_F(Stage, ABlockSentAgainIsAnsweredAgainAndWrittenOnce) {
    const Bytes image = programImage(4, 3);
    // The first 06 of block 1 is lost on the way back.
    const long answersBefore = 1 + 6 + 1;
    options.lineFaults = {{LineFault::Kind::lose, LineDirection::toTool, answersBefore + 1, 0}};
    startStage(image);
    EXPECT_EQ(ask(blockFrame(image, 1), 3, 50ms), Bytes({0x81, 0x7E}));
    EXPECT_EQ(ask(blockFrame(image, 1), 3), doneFor(0x81));
    EXPECT_EQ(board().blocksProgrammed(), 1);
}

TEST_F(Stage, ABlockSentAgainWhileItWaitsForTheFlashIsAnsweredTwiceAndWrittenOnce) {
    options.firmwareTiming = true;
    const Bytes image = programImage(4, 3);
    startStage(image);
    switchToFast();
    host().send(blockFrame(image, 1) + blockFrame(image, 2) + blockFrame(image, 2));
    EXPECT_EQ(host().receive(9, 100ms), doneFor(0x81) + doneFor(0x82) + doneFor(0x82));
    host().wait(20ms);
    EXPECT_EQ(board().blocksProgrammed(), 2);
    EXPECT_FALSE(board().violation());
}

// At 250,000 baud a block takes 2.9 ms on the line and 6 ms in the flash:
// with the stage's W = 2 blocks ahead the flash never waits, and each 06 comes as the flash
// takes the next block.
TEST_F(Stage, WithTheWindowTheFlashIsTheBottleneck) {
    options.firmwareTiming = true;
    Bytes image = programImage(13, 5);
    std::copy(storedImage.begin(), storedImage.begin() + 64, image.begin());  // block 0 as stored
    startStage(image);
    switchToFast();
    std::vector<unsigned> ks;
    for (unsigned k = 1; k < 13; ++k) ks.push_back(k);
    const Time first = host().now();
    std::vector<Bytes> expected;
    for (unsigned k : ks) expected.push_back(doneFor(static_cast<std::uint8_t>(0x80 + k)));
    EXPECT_EQ(sendBlocks(image, ks, shippedWindow), expected);
    const auto took = host().now() - first;
    // The entry's erase and 11 blocks programmed before the last is handed
    // over, plus the first block's 2.9 ms on the line and each answer's
    // 0.12 ms; a flash that waited for the line would take 30 ms more.
    EXPECT_GE(took, 12 * 6ms + 2ms);
    EXPECT_LE(took, 12 * 6ms + 8ms);
    EXPECT_FALSE(board().violation());
    // 63 waits for the last block's programming.
    host().send(frame(0x63));
    const Time asked = host().now();
    EXPECT_EQ(host().receive(5, 50ms), withCrc(Bytes{0x63} + areaCrcOf(image)));
    EXPECT_GE(host().now() - asked, 5ms);
    EXPECT_EQ(board().blocksProgrammed(), 12);
}

TEST_F(Stage, MoreBlocksThanTheWindowWithoutTheir06IsAViolation) {
    options.firmwareTiming = true;
    options.stageWindow = 2;
    const Bytes image = programImage(4, 9);
    startStage(image);
    switchToFast();
    EXPECT_EQ(ask(frame(0x70), 9)[2], 0x02) << "the hello announces W";
    host().send(blockFrame(image, 1) + blockFrame(image, 2) + blockFrame(image, 3));
    host().wait(100ms);
    EXPECT_TRUE(board().violation());
    EXPECT_EQ(host().received(), doneFor(0x81) + doneFor(0x82) + againFor(0x83));
}

TEST_F(Stage, StoringTheEntryWritesItOnlyWhenItDiffersAndReadsItBack) {
    options.storedImage = programImage(2, 4);
    const Bytes image = options.storedImage;
    startStage(image);
    // The flash holds this program and its entry already.
    EXPECT_EQ(ask(frame(0x67), 3), doneFor(0x67));
    EXPECT_FALSE(board().flashTouched());
    EXPECT_EQ(ask(frame(0x65), 3), doneFor(0x65));
    EXPECT_EQ(ask(frame(0x67), 3), doneFor(0x67));
    EXPECT_EQ(board().wordsProgrammed(), 2);
    EXPECT_EQ(entryOnChip(board()), entryOf(image));
}

TEST_F(Stage, AnEntryThatDoesNotReadBackIsAnswered15AndNothingStarts) {
    options.refuseStart = true;
    const Bytes image = programImage(4, 2);
    startStage(image);
    EXPECT_EQ(sendBlocks(image, {0, 1, 2, 3}, 6).size(), 4u);
    EXPECT_EQ(ask(frame(0x67), 3), againFor(0x67));
    EXPECT_EQ(entryOnChip(board()), Bytes(4, 0));
    EXPECT_EQ(ask(frame(0x73), 3), againFor(0x73));
    EXPECT_TRUE(board().stageRunning());
    EXPECT_FALSE(board().programRunning());
}

struct BadFrameCase {
    const char* what;
    Bytes sent;
    std::uint8_t x;  // the first byte as it came
};

void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.what; }

class BadFrame : public testing::TestWithParam<BadFrameCase> {};

// Thrown away until the line has been quiet for 20 ms, then 15 x ~x.
TEST_P(BadFrame, IsAnswered15AfterTwentyMillisecondsOfQuiet) {
    BoardOptions options = v3Options();
    options.storedImage = storedImage;
    VirtualHost host(options);
    host.send({0x75});
    host.send(handshakeOf(programImage(4)));
    host.send(stageOf(stageCode));
    ASSERT_EQ(host.receive(8, 50ms), (Bytes{0x06} + signatureV3 + Bytes{0x06, 0x06}));
    host.send(GetParam().sent);
    const Time last = host.now();
    host.runUntil(last + 19ms);
    EXPECT_EQ(host.received(), Bytes{});
    host.runUntil(last + 21ms);
    const auto answer = host.arrivals();
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0].at - last, 20ms);
    EXPECT_EQ(Bytes({answer[0].value, answer[1].value, answer[2].value}), againFor(GetParam().x));
    // The stage goes on.
    host.send(frame(0x70));
    EXPECT_EQ(host.receive(9, 50ms).size(), 9u);
}

Bytes withBadCrc(Bytes b) {
    b.back() ^= 0x80;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrame,
    testing::Values(BadFrameCase{"a ping with a bad CRC", withBadCrc(frame(0x70)), 0x70},
                    BadFrameCase{"a block with a bad CRC", withBadCrc(blockFrame(programImage(4), 2)), 0x82},
                    BadFrameCase{"an unknown first byte", {0x41, 0x00, 0x00}, 0x41},
                    BadFrameCase{"a block index of n", blockFrame(programImage(5), 4), 0x84},
                    BadFrameCase{"the command byte", {0x75}, 0x75}),
    NameByWhat());

TEST_F(Stage, AFrameCutShortIsAnswered15After100ms) {
    startStage(programImage(4));
    const Bytes block = blockFrame(programImage(4), 1);
    host().send(Bytes(block.begin(), block.begin() + 30));
    const Time last = host().now();
    host().runUntil(last + 99ms);
    EXPECT_EQ(host().received(), Bytes{});
    EXPECT_EQ(host().receive(3, 2ms), againFor(0x81));
}

TEST_F(Stage, BytesThatKeepComingPutThe15Off) {
    startStage(programImage(4));
    host().send({0x41});
    for (int i = 0; i < 10; ++i) {
        host().wait(15ms);
        host().send({0x00});
    }
    const Time last = host().now();
    EXPECT_EQ(host().received(), Bytes{});
    host().runUntil(last + 21ms);
    EXPECT_EQ(host().received(), againFor(0x41));
}

TEST_F(Stage, ASilentSecondRestartsTheChipWhichThenStartsItsProgram) {
    const Bytes image = programImage(2, 6);
    startStage(image);
    switchToFast();
    ASSERT_EQ(sendBlocks(image, {0, 1}, 6).size(), 2u);
    ASSERT_EQ(ask(frame(0x67), 3), doneFor(0x67));
    const Time last = host().now();
    host().runUntil(last + 999ms);
    EXPECT_TRUE(board().stageRunning());
    host().runUntil(last + 1000ms);
    EXPECT_FALSE(board().stageRunning());
    EXPECT_EQ(board().uartBaud(), 57600);
    host().hostBaud = 57600;
    // The resident listens for its window, then starts the stored program.
    host().send({0x69});
    host().runUntil(last + 1999ms);
    EXPECT_FALSE(board().programRunning());
    host().runUntil(last + 2000ms);
    EXPECT_EQ(board().runningProgram(), addressOf(image));
    EXPECT_EQ(areaOnChip(board(), 2), asOnChip(image));
}

TEST_F(Stage, AResetWhileABlockIsProgrammedLeavesItErasedAndNoProgram) {
    options.firmwareTiming = true;
    const Bytes image = programImage(4, 8);
    startStage(image);
    ASSERT_EQ(ask(frame(0x65), 3, 50ms), doneFor(0x65));
    ASSERT_EQ(ask(blockFrame(image, 2), 3, 50ms), doneFor(0x82));
    host().wait(3ms);  // the block is half programmed
    host().reset();
    const auto& ops = board().chip().operations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_TRUE(ops[1].interrupted);
    const Bytes area = areaOnChip(board(), 4);
    EXPECT_EQ(Bytes(area.begin() + 128, area.begin() + 192), Bytes(64, 0));
    host().runUntil(host().start() + 2s);
    EXPECT_FALSE(board().programRunning());
}

// The version-2 faults, where they mean something to version 3.
TEST_F(Stage, ADamagedBlockIsAnswered15AndTakenWhenSentAgain) {
    struct Case {
        const char* what;
        long BoardOptions::*option;
    };
    for (const Case& c : {Case{"a bit flipped", &BoardOptions::corruptBlock}, Case{"noise", &BoardOptions::noiseBlock},
                          Case{"a byte lost", &BoardOptions::dropByteBlock}}) {
        SCOPED_TRACE(c.what);
        BoardOptions o = v3Options();
        o.*c.option = 2;
        const Bytes image = programImage(4, 2);
        VirtualHost h(o);
        h.send({0x75});
        h.send(handshakeOf(image));
        h.send(stageOf(stageCode));
        ASSERT_EQ(h.receive(8, 50ms).size(), 8u);
        h.send(blockFrame(image, 1));
        const Bytes first = h.receive(3, 300ms);
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(first[0], 0x15);
        h.wait(200ms);
        h.received();
        h.send(blockFrame(image, 1));
        EXPECT_EQ(h.receive(3, 50ms), doneFor(0x81));
        EXPECT_EQ(h.board().blocksProgrammed(), 1);
    }
}

TEST_F(Stage, AnAcknowledgementReadAs15IsTakenAndNotWrittenTwice) {
    options.ackReadAsNakBlock = 2;
    const Bytes image = programImage(4, 2);
    startStage(image);
    EXPECT_EQ(ask(blockFrame(image, 1), 3), againFor(0x81));
    EXPECT_EQ(ask(blockFrame(image, 1), 3), doneFor(0x81));
    EXPECT_EQ(board().blocksProgrammed(), 1);
}

TEST_F(Stage, AFlashThatDoesNotHoldWhatWasWrittenShowsInTheAreaCrc) {
    options.flashDiffers = true;
    const Bytes image = programImage(4, 2);
    startStage(image);
    EXPECT_EQ(sendBlocks(image, {0, 1, 2, 3}, 6).size(), 4u);
    const Bytes answer = ask(frame(0x63), 5);
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_NE(Bytes(answer.begin() + 1, answer.begin() + 3), areaCrcOf(image));
}

TEST_F(Stage, StopAckingAfterLeavesLaterBlocksUnanswered) {
    options.stopAckingAfter = 1;
    const Bytes image = programImage(4, 2);
    startStage(image);
    EXPECT_EQ(ask(blockFrame(image, 0), 3), doneFor(0x80));
    EXPECT_EQ(ask(blockFrame(image, 1), 3), Bytes{});
}

// ---- the chip's flash for the other versions ----------------------------------

Bytes v2Block(const Bytes& image, unsigned k) {
    Bytes held(image.begin() + 64 * k, image.begin() + 64 * (k + 1));
    if (k == 0) held[1] = static_cast<std::uint8_t>(image.size() / 64);
    return Bytes(image.begin() + 64 * k, image.begin() + 64 * (k + 1)) + crcBytes(held.data(), 64);
}

TEST(OtherVersions, KeepTheChipsFlashAsTheyWriteIt) {
    const Bytes image = programImage(3, 4);
    struct Case {
        const char* what;
        int version;
        bool unknown;
    };
    for (const Case& c : {Case{"version 2", 2, false}, Case{"version 1", 1, false}, Case{"unknown", 2, true}}) {
        SCOPED_TRACE(c.what);
        BoardOptions o;
        o.firmwareVersion = c.version;
        o.unknownBootloader = c.unknown;
        o.storedImage = storedImage;
        VirtualHost h(o);
        h.send({0x75});
        h.send(handshakeOf(image));
        h.wait(25ms);
        for (unsigned k = 0; k < 3; ++k) {
            h.send(c.version == 2 && !c.unknown ? v2Block(image, k) : Bytes(image.begin() + 64 * k, image.begin() + 64 * (k + 1)));
            h.wait(5ms);
        }
        if (c.version == 2 && !c.unknown) {
            h.wait(10ms);
            h.send({0x67});
            h.wait(10ms);
            EXPECT_EQ(h.board().runningProgram(), addressOf(image));
        }
        const auto& ops = h.board().chip().operations();
        if (c.unknown) {
            // Whole blocks where they belong; no entry of ours.
            EXPECT_EQ(areaOnChip(h.board(), 3), image);
            EXPECT_EQ(h.board().blocksProgrammed(), 3);
            EXPECT_EQ(h.board().wordsProgrammed(), 0);
            continue;
        }
        EXPECT_EQ(areaOnChip(h.board(), 3), asOnChip(image));
        EXPECT_EQ(entryOnChip(h.board()), entryOf(image));
        // The entry's erase, block 0 as 15 words, two blocks, the entry.
        ASSERT_EQ(ops.size(), 1u + 15u + 2u + 1u);
        EXPECT_EQ(ops.front().address, ChipFlash::entryAddress);
        EXPECT_EQ(ops[1].address, 0x8004);
        EXPECT_EQ(ops.back().address, ChipFlash::entryAddress);
        EXPECT_EQ(h.board().blocksProgrammed(), 2);
    }
}

TEST(OtherVersions, StartWithTheStoredProgramOnTheChip) {
    BoardOptions o;
    o.storedImage = storedImage;
    BootloaderModel board(o);
    EXPECT_EQ(areaOnChip(board, 4), asOnChip(storedImage));
    EXPECT_EQ(entryOnChip(board), entryOf(storedImage));
    EXPECT_FALSE(board.flashTouched());
    EXPECT_EQ(board.uartBaud(), 57600);
}

}  // namespace
