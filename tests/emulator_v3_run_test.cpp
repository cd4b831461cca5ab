// The emulated board as a process on a real pseudo-terminal: a small scripted
// host plays version 3 through it, sets the line's speed as the tool does
// (termios, and termios2 for 250,000 baud), and meets the faults chosen on
// the emulator's command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "board_line.h"
#include "board_options.h"
#include "link/serial_speed.h"
#include "support/process.h"
#include "support/stage_frames.h"

namespace {

// The host's side of the pseudo-terminal, raw, 8N2, 57,600 baud to begin with.
class HostPort {
public:
    explicit HostPort(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        t.c_cflag |= CSTOPB | CLOCAL | CREAD;
        ::cfsetspeed(&t, B57600);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~HostPort() { close(); }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void speed(int baud) {
        if (!setArbitrarySpeed(fd_, baud)) throw std::runtime_error("speed");
    }
    void send(const Bytes& bytes) {
        if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write");
    }
    // Up to `count` bytes, waiting at most timeoutMs for each.
    Bytes receive(std::size_t count, int timeoutMs) {
        Bytes bytes;
        while (bytes.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) break;
            std::uint8_t buffer[512];
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    Bytes ask(const Bytes& bytes, std::size_t count, int timeoutMs = 2000) {
        send(bytes);
        return receive(count, timeoutMs);
    }

private:
    int fd_ = -1;
};

const Bytes stageCode(300, 0x9D);

Bytes hello(const Bytes& entry, std::uint8_t window = static_cast<std::uint8_t>(BoardOptions{}.stageWindow)) {
    return withCrc(Bytes{0x70, 0x01, window} + entry);
}

// Until the stage's 06 for an upload of `image`.
void startStage(HostPort& port, const Bytes& image) {
    ASSERT_EQ(port.ask({0x75}, 1), Bytes{0x06});
    ASSERT_EQ(port.ask(handshakeOf(image), 6), signatureV3 + Bytes{0x06});
    ASSERT_EQ(port.ask(stageOf(stageCode), 1), Bytes{0x06});
}

TEST(EmulatorVersion3, TakesAWholeUploadAt250000BaudThroughAPseudoTerminal) {
    TempDir dir;
    const Bytes stored = programImage(10, 1);
    const std::string storedFile = dir.write("stored.bin", std::string(stored.begin(), stored.end()));
    Bytes image = stored;
    for (unsigned k : {0u, 3u, 4u, 9u}) image[64 * k + 20] ^= 0xA5;  // four blocks differ
    // With the modem-line log the board knows that no reset came: a started
    // program keeps it from answering.
    Emulator board({"--firmware-version", "3", "--firmware-timing", "--stored", storedFile, "--modem-log",
                    dir.path() + "/modem.log"});
    {
        HostPort port(board.port());
        startStage(port, image);
        const Bytes entry = {stored[0], 10, stored[2], stored[3]};
        ASSERT_EQ(port.ask(frame(0x70), 9), hello(entry));
        ASSERT_EQ(port.ask(frame(0x72, {0x01}), 3), doneFor(0x72));
        port.speed(250000);
        ASSERT_EQ(port.ask(frame(0x70), 9), hello(entry));
        const Bytes crcs = port.ask(frame(0x68, {0x00, 10}), 23);
        ASSERT_EQ(crcs.size(), 23u);
        std::vector<unsigned> differing;
        for (unsigned k = 0; k < 10; ++k) {
            const std::size_t from = k == 0 ? 4 : 0;
            if (Bytes(crcs.begin() + 1 + 2 * k, crcs.begin() + 3 + 2 * k) !=
                crcBytes(image.data() + 64 * k + from, 64 - from)) {
                differing.push_back(k);
            }
        }
        EXPECT_EQ(differing, (std::vector<unsigned>{0, 3, 4, 9}));
        ASSERT_EQ(port.ask(frame(0x65), 3), doneFor(0x65));
        // Two at a time: the stage's window.
        for (std::size_t i = 0; i < differing.size(); i += 2) {
            Bytes blocks;
            Bytes answers;
            for (std::size_t j = i; j < i + 2 && j < differing.size(); ++j) {
                blocks = blocks + blockFrame(image, differing[j]);
                answers = answers + doneFor(static_cast<std::uint8_t>(0x80 + differing[j]));
            }
            EXPECT_EQ(port.ask(blocks, answers.size()), answers);
        }
        EXPECT_EQ(port.ask(frame(0x63), 5), withCrc(Bytes{0x63} + areaCrcOf(image)));
        EXPECT_EQ(port.ask(frame(0x67), 3), doneFor(0x67));
        EXPECT_EQ(port.ask(frame(0x73), 3), doneFor(0x73));
        // The program runs: the command byte finds no bootloader.
        port.speed(57600);
        EXPECT_EQ(port.ask({0x75}, 1, 200), Bytes{}) << "the board did not start the program";
    }
    EXPECT_EQ(board.waitExit(5000), 0);
    EXPECT_EQ(board.flash(), image);
}

TEST(EmulatorVersion3, AByteSentAtAnotherSpeedThanTheBoardsArrivesDamaged) {
    // The tool at 250,000 baud, the board's UART at 57,600: the command byte
    // arrives as another byte and is not answered.
    {
        Emulator board({"--uploads", "0"});
        HostPort port(board.port());
        port.speed(250000);
        EXPECT_EQ(port.ask({0x75}, 1, 300), Bytes{});
        port.speed(57600);
        EXPECT_EQ(port.ask({0x75}, 1), Bytes{0x06});
        // The wire shows what the tool sent.
        ASSERT_EQ(board.wire().size(), 2u);
        EXPECT_EQ(board.wire()[0].value, 0x75);
    }
    // The board's answer reaches a tool that has gone to 250,000 meanwhile
    // (once the board has the command byte: the speed a byte is sent at is
    // the one the tool has set when the board reads it).
    {
        Emulator board({"--uploads", "0", "--answer-latency-us", "1000000"});
        HostPort port(board.port());
        port.send({0x75});
        for (int i = 0; i < 500 && board.wire().empty(); ++i) ::usleep(2000);
        port.speed(250000);
        EXPECT_EQ(port.receive(1, 3000), Bytes{garbled(0x06)});
    }
}

TEST(EmulatorVersion3, ARateSwitchTheHostMissedIsDamageBothWaysUntilTheStageFallsBack) {
    Emulator board({"--firmware-version", "3", "--uploads", "0"});
    HostPort port(board.port());
    const Bytes image = programImage(2);
    startStage(port, image);
    // The stage now runs at 250,000 baud; the host stays at 57,600.
    ASSERT_EQ(port.ask(frame(0x72, {0x01}), 3), doneFor(0x72));
    const Bytes ping = frame(0x70);
    const std::uint8_t first = garbled(ping[0]);
    EXPECT_EQ(port.ask(ping, 3),
              Bytes({garbled(0x15), garbled(first), garbled(static_cast<std::uint8_t>(~first))}));
    // 300 ms without a good frame: the stage is back at 57,600.
    ::usleep(400000);
    EXPECT_EQ(port.ask(ping, 9), hello(Bytes(4, 0)));
}

// The modelled line charges each byte a character time at the board's
// speed: 11 bits at 57,600 baud (191 us), 44 us after the switch.
TEST(EmulatorVersion3, TheModelledLineChargesACharacterAtTheBoardsSpeed) {
    Emulator board({"--firmware-version", "3", "--uploads", "0", "--line-delay-us", "0"});
    HostPort port(board.port());
    startStage(port, programImage(2));
    ASSERT_EQ(port.ask(frame(0x70), 9).size(), 9u);
    ASSERT_EQ(port.ask(frame(0x72, {0x01}), 3), doneFor(0x72));
    port.speed(250000);
    ASSERT_EQ(port.ask(frame(0x70), 9).size(), 9u);
    const auto wire = board.wire();
    ASSERT_GE(wire.size(), 10u);
    // The last ping at 250,000, the one before the switch at 57,600; each
    // went in one write, so its bytes follow each other on the line.
    const std::size_t fast = wire.size() - 3;
    const std::size_t slow = fast - 4 - 3;
    EXPECT_EQ(wire[fast + 2].ns - wire[fast + 1].ns, 44000);
    EXPECT_EQ(wire[slow + 2].ns - wire[slow + 1].ns, 190972);
}

TEST(EmulatorVersion3, LineFaultsHitTheNthByteCountedFromTheToolsOpen) {
    Emulator board({"--firmware-version", "3", "--uploads", "0", "--line-fault", "lose:to-board:1", "--line-fault",
                    "flip:to-tool:2:0", "--line-fault", "dup:to-tool:3"});
    const Bytes image = programImage(2);
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open == 0 ? "first open" : "opened again");
        HostPort port(board.port());
        EXPECT_EQ(port.ask({0x75}, 1, 200), Bytes{}) << "the first byte was not lost";
        EXPECT_EQ(port.ask({0x75}, 1), Bytes{0x06});
        // The signature's C with its lowest bit flipped, its V twice.
        EXPECT_EQ(port.ask(handshakeOf(image), 7), Bytes({0x42, 0x56, 0x56, 0x58, 0x42, 0x03, 0x06}));
        // Each open restarts the board too, as the tool's pulse would.
        port.close();
        ::usleep(100000);
    }
}

}  // namespace
