// The serial component and the line routines on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/line_routines.h"
#include "link/port_instance.h"
#include "link/serial_posix.h"
#include "support/pty_target.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class OpenPort : public testing::Test {
protected:
    void SetUp() override {
        createSerialPort("");
        serialPort->openPort(target.path());
        ASSERT_TRUE(serialPort->isOpen());
        serialPort->configureLine(57600, 8, 'N', 1, false, false);
        ASSERT_TRUE(serialPort->lineConfigured()) << serialPort->lastError();
    }
    void TearDown() override { releasePort(); }

    // Sends from the target side and waits until the component can see it.
    void targetSends(const std::string& bytes) {
        target.send(bytes);
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (serialPort->bytesWaiting() < static_cast<int>(bytes.size()) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(serialPort->bytesWaiting(), static_cast<int>(bytes.size()));
    }

    PtyTarget target;
};

TEST_F(OpenPort, LineSettingsReadBackFromTheOtherSide) {
    termios t{};
    // On Linux the master side reports the slave's attributes.
    ASSERT_EQ(tcgetattr(target.master(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B57600);
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & HUPCL, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(OpenPort, SpeedsWithoutAConstantAreSetAndTheStandardOnesComeBack) {
    // 250,000 baud has no Bxxx constant: the termios2 route marks it as
    // "other", and the format stays as configured.
    ASSERT_TRUE(serialPort->setSpeed(250000)) << serialPort->lastError();
    termios t{};
    ASSERT_EQ(tcgetattr(target.master(), &t), 0);
    constexpr speed_t otherSpeed = 0010000;  // the kernel's BOTHER, which glibc does not name
    EXPECT_EQ(cfgetospeed(&t), otherSpeed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    ASSERT_TRUE(serialPort->setSpeed(57600));
    ASSERT_EQ(tcgetattr(target.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_EQ(cfgetispeed(&t), B57600);
}

TEST_F(OpenPort, SentBytesArriveUnchanged) {
    // Raw output: LF, CR and 0xFF go out as they are.
    for (std::uint8_t b : {std::uint8_t{0x75}, std::uint8_t{0x0A}, std::uint8_t{0x0D}, std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
        ASSERT_TRUE(serialPort->sendByte(b));
        ASSERT_TRUE(serialPort->waitUntilSent());
    }
    EXPECT_EQ(target.received(5, 1000), std::string("\x75\x0A\x0D\xFF\x00", 5));
}

TEST_F(OpenPort, AWholeBlockGoesOutInOrder) {
    std::vector<std::uint8_t> block(64);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 37 + 1);
    ASSERT_TRUE(serialPort->sendBytes(block.data(), block.size()));
    ASSERT_TRUE(serialPort->waitUntilSent());
    EXPECT_EQ(target.received(64, 1000), std::string(block.begin(), block.end()));
}

TEST_F(OpenPort, AFullQueueIsABoundedWaitNotAHang) {
    // Nobody reads the other side: the pseudo-terminal's queue fills and the
    // send must give up after its bound instead of waiting for ever.
    std::vector<std::uint8_t> lots(1 << 20, 0x55);
    const auto start = Clock::now();
    EXPECT_FALSE(serialPort->sendBytes(lots.data(), lots.size()));
    EXPECT_GE(msSince(start), SerialPort::sendBoundMs - 10.0);
    EXPECT_LT(msSince(start), SerialPort::sendBoundMs + 2000.0);
}

TEST_F(OpenPort, DrainWithNothingWaitingReturnsAtOnce) {
    const auto start = Clock::now();
    EXPECT_TRUE(drainInput(2000));
    EXPECT_LT(msSince(start), 10.0);  // no 10 ms pause
}

TEST_F(OpenPort, DrainThrowsAwayAFinishedBurstOfAnyLength) {
    // A board printing 300 bytes as it restarts: far more than one byte per
    // round of 10 ms could take within the bound.
    targetSends(std::string(300, 'b'));
    const auto start = Clock::now();
    EXPECT_TRUE(drainInput(500));
    EXPECT_GE(msSince(start), 10.0);  // it looked again after a pause
    EXPECT_LT(msSince(start), 400.0);
    EXPECT_EQ(serialPort->bytesWaiting(), 0);
}

TEST_F(OpenPort, DiscardThrowsAwayHeldAndQueuedBytes) {
    targetSends("abc");
    EXPECT_EQ(serialPort->receiveByte(1), 'a');  // b and c are held by the component now
    target.send("d");                              // and d waits in the driver
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (serialPort->bytesWaiting() < 3 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(serialPort->bytesWaiting(), 3);
    serialPort->discardInput();
    EXPECT_EQ(serialPort->bytesWaiting(), 0);
    EXPECT_EQ(serialPort->receiveByte(1), std::nullopt);
}

TEST_F(OpenPort, AReaderRacingForTheBytesCannotHangAWait) {
    // Another program on the same device takes bytes between our poll and
    // our read. Every wait must still end within its bound. It opened the
    // device before us, as a terminal left running does: once the component
    // holds it exclusively, only root could open it.
    releasePort();
    const int racer = ::open(target.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(racer, 0);
    createSerialPort("");
    serialPort->openPort(target.path());
    ASSERT_TRUE(serialPort->isOpen());
    serialPort->configureLine(57600, 8, 'N', 1, false, false);
    ASSERT_TRUE(serialPort->lineConfigured()) << serialPort->lastError();
    std::atomic<bool> stop{false};
    std::thread thief([&] {
        char byte = 0;
        while (!stop) {
            if (::read(racer, &byte, 1) <= 0) std::this_thread::yield();
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) {
        target.send("r");
        const auto waitStart = Clock::now();
        const InputWait result = awaitReply(50);
        serialPort->receiveByte(1);
        EXPECT_LT(msSince(waitStart), 500.0);
        EXPECT_NE(result, InputWait::lineLost);
    }
    stop = true;
    thief.join();
    ::close(racer);
    EXPECT_LT(msSince(start), 20000.0);
}

TEST_F(OpenPort, DrainGivesUpOnATargetThatNeverStops) {
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        while (!stop) {
            target.send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    const bool drained = drainInput(300);
    const double took = msSince(start);
    stop = true;
    chatter.join();
    EXPECT_FALSE(drained);
    EXPECT_GE(took, 300.0);
    EXPECT_LT(took, 1500.0);
}

TEST_F(OpenPort, AwaitReplyLeavesTheByteWaiting) {
    targetSends("\xA5");
    EXPECT_EQ(awaitReply(1000), InputWait::ready);
    EXPECT_EQ(serialPort->bytesWaiting(), 1);
    const auto start = Clock::now();
    EXPECT_EQ(serialPort->receiveByte(1), 0xA5);
    EXPECT_LT(msSince(start), 50.0);
    EXPECT_EQ(serialPort->bytesWaiting(), 0);
}

TEST_F(OpenPort, AwaitReplyWakesWhenTheByteArrives) {
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        target.send("k");
    });
    const auto start = Clock::now();
    const InputWait result = awaitReply(5000);
    const double took = msSince(start);
    late.join();
    EXPECT_EQ(result, InputWait::ready);
    EXPECT_GE(took, 90.0);
    EXPECT_LT(took, 1000.0);
    EXPECT_EQ(serialPort->receiveByte(1), 'k');
}

double threadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

TEST_F(OpenPort, AwaitReplyGivesUpAfterItsBoundWithoutBurningTheProcessor) {
    const double cpuBefore = threadCpuMs();
    const auto start = Clock::now();
    EXPECT_EQ(awaitReply(300), InputWait::timedOut);
    EXPECT_GE(msSince(start), 300.0);
    EXPECT_LT(msSince(start), 1000.0);
    // A busy loop would use about all of the 300 ms.
    EXPECT_LT(threadCpuMs() - cpuBefore, 30.0);
}

TEST_F(OpenPort, AwaitReplySeesTheDeviceGoAway) {
    target.closeMaster();
    const auto start = Clock::now();
    EXPECT_EQ(awaitReply(5000), InputWait::lineLost);
    EXPECT_LT(msSince(start), 1000.0);
}

TEST_F(OpenPort, ReceiveWithNothingWaitingTimesOutAndTakesNothing) {
    const auto start = Clock::now();
    EXPECT_EQ(serialPort->receiveByte(1), std::nullopt);
    const double took = msSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 100.0);
    targetSends("z");
    EXPECT_EQ(serialPort->receiveByte(1), 'z');
}

TEST_F(OpenPort, WaitUntilSentKeepsReceivedBytes) {
    targetSends("123");
    ASSERT_TRUE(serialPort->sendByte('q'));
    ASSERT_TRUE(serialPort->waitUntilSent());
    EXPECT_EQ(serialPort->bytesWaiting(), 3);
    EXPECT_EQ(serialPort->receiveByte(1), '1');
}

TEST_F(OpenPort, ReleaseDiscardsWhatWasWaiting) {
    // A pseudo-terminal keeps unread input across a close: only the release's
    // discard can have emptied it.
    targetSends("stale");
    releasePort();
    const int fd = ::open(target.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int waiting = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    ::close(fd);
}

TEST_F(OpenPort, NobodyElseMayOpenThePortWhileWeHoldIt) {
    // The advisory lock refuses a second copy of the tool even as root; the
    // terminal's exclusive mode refuses everybody else who is not root.
    PosixSerialPort second;
    second.setExclusive(true);
    second.openPort(target.path());
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(second.lastError(), EBUSY);
    if (::geteuid() != 0) {
        EXPECT_LT(::open(target.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
        EXPECT_EQ(errno, EBUSY);
    }
    releasePort();
    second.openPort(target.path());
    EXPECT_TRUE(second.isOpen()) << "the release must give the device back";
}

TEST(ClosedPort, BehavesAsClosedWhenTheOpenFailed) {
    createSerialPort("");
    serialPort->openPort("/nonexistent/ttyUSB9");
    EXPECT_FALSE(serialPort->isOpen());
    EXPECT_EQ(serialPort->lastError(), ENOENT);
    serialPort->configureLine(57600, 8, 'N', 1, false, false);
    EXPECT_FALSE(serialPort->lineConfigured());
    serialPort->setDtr(false);
    EXPECT_TRUE(serialPort->sendByte(0x75));
    EXPECT_TRUE(serialPort->waitUntilSent());
    EXPECT_EQ(serialPort->bytesWaiting(), 0);
    const auto start = Clock::now();
    EXPECT_EQ(serialPort->receiveByte(1000), std::nullopt);
    EXPECT_TRUE(drainInput(2000));
    EXPECT_LT(msSince(start), 500.0);  // neither waited for anything
    const auto resetStart = Clock::now();
    EXPECT_TRUE(pulseReset());  // only its pauses
    EXPECT_GE(msSince(resetStart), 600.0);
    EXPECT_LT(msSince(resetStart), 1500.0);
    releasePort();
}

TEST(ClosedPort, ANonTerminalIsNotConfigured) {
    createSerialPort("");
    serialPort->openPort("/dev/null");
    ASSERT_TRUE(serialPort->isOpen());
    serialPort->configureLine(57600, 8, 'N', 1, false, false);
    EXPECT_FALSE(serialPort->lineConfigured());
    EXPECT_EQ(serialPort->lastError(), ENOTTY);
    releasePort();
}

TEST(ClosedPort, RaiseExceptTurnsFailuresIntoExceptions) {
    PosixSerialPort port;
    port.setRaiseExcept(true);
    EXPECT_THROW(port.openPort("/nonexistent/ttyUSB9"), std::system_error);
}

TEST(Pause, ASignalDoesNotShortenIt) {
    struct sigaction quiet{};
    quiet.sa_handler = [](int) {};
    struct sigaction previous{};
    sigaction(SIGALRM, &quiet, &previous);
    itimerval timer{};
    timer.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    const auto start = Clock::now();
    pauseMs(100);
    EXPECT_GE(msSince(start), 100.0);
    sigaction(SIGALRM, &previous, nullptr);
}

}  // namespace
