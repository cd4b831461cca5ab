// DTR and RTS of the serial component, watched through the modem-line aid
// (this test runs with it preloaded).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdint>
#include <termios.h>

#include "link/line_routines.h"
#include "link/port_instance.h"
#include "support/modem_log.h"
#include "support/process.h"
#include "support/pty_target.h"

namespace {

class ModemLines : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr) << "run with the modem-line aid preloaded";
        log = dir.path() + "/modem.log";
        ::setenv("MODEM_AID_LOG", log.c_str(), 1);
        createSerialPort("");
        serialPort->openPort(target.path());
        serialPort->configureLine(57600, 8, 'N', 1, false, false);
        opened = readModemLog(log).size();
    }
    void TearDown() override {
        releasePort();
        ::unsetenv("MODEM_AID_LOG");
    }
    std::vector<ModemEvent> eventsSinceOpen() {
        std::vector<ModemEvent> all = readModemLog(log);
        return {all.begin() + static_cast<long>(opened), all.end()};
    }

    TempDir dir;
    std::string log;
    PtyTarget target;
    std::size_t opened = 0;
};

TEST_F(ModemLines, OpenAssertsRtsThenDtrThenDiscardsBothQueues) {
    const std::vector<ModemEvent> e = readModemLog(log);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].kind, "SET");
    EXPECT_TRUE(e[0].rts);
    EXPECT_FALSE(e[0].dtr);
    EXPECT_EQ(e[1].kind, "SET");
    EXPECT_TRUE(e[1].rts && e[1].dtr);
    EXPECT_EQ(e[2].kind, "FLUSH");
    EXPECT_EQ(e[2].extra, TCIOFLUSH);
}

TEST_F(ModemLines, EachLineChangesAlone) {
    serialPort->setDtr(false);
    serialPort->setRts(false);
    serialPort->setDtr(true);
    const std::vector<ModemEvent> e = eventsSinceOpen();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_FALSE(e[0].dtr);
    EXPECT_TRUE(e[0].rts);  // RTS kept when DTR changed
    EXPECT_FALSE(e[1].rts);
    EXPECT_FALSE(e[1].dtr);  // DTR kept when RTS changed
    EXPECT_TRUE(e[2].dtr);
    EXPECT_FALSE(e[2].rts);
}

TEST_F(ModemLines, ResetPulsesDtrThenRts) {
    EXPECT_TRUE(pulseReset());
    const std::vector<ModemEvent> e = eventsSinceOpen();
    for (const ModemEvent& event : e) ASSERT_NE(event.kind, "WRITE") << "the reset sends nothing";
    const ModemEvent start = e.front();
    const std::vector<ModemEvent> edges = lineEdges(e, true, true);  // both on after the open
    ASSERT_EQ(edges.size(), 4u);
    EXPECT_TRUE(!edges[0].dtr && edges[0].rts);  // DTR off
    EXPECT_TRUE(edges[1].dtr && edges[1].rts);   // DTR on
    EXPECT_TRUE(edges[2].dtr && !edges[2].rts);  // RTS off
    EXPECT_TRUE(edges[3].dtr && edges[3].rts);   // RTS on: both on at the end
    EXPECT_GE(msBetween(start, edges[0]), 150.0);
    EXPECT_GE(msBetween(edges[0], edges[1]), 150.0);
    EXPECT_GE(msBetween(edges[1], edges[2]), 150.0);
    EXPECT_GE(msBetween(edges[2], edges[3]), 150.0);
    EXPECT_LT(msBetween(start, edges[3]), 1500.0);
    EXPECT_EQ(target.received(1, 10), "");
}

TEST_F(ModemLines, ReleaseDiscardsQueuesThenDropsRtsThenDtrThenCloses) {
    releasePort();
    const std::vector<ModemEvent> e = eventsSinceOpen();
    ASSERT_EQ(e.size(), 4u);
    expectReleaseAtEnd(e);
}

TEST_F(ModemLines, AWedgedAdapterEndsTheWaitUntilSentAfterItsBound) {
    ::setenv("MODEM_AID_STUCK_DRAIN", "1", 1);
    const double start = monotonicSeconds();
    const bool sent = serialPort->sendByte(0x75) && serialPort->waitUntilSent();
    const double took = monotonicSeconds() - start;
    ::unsetenv("MODEM_AID_STUCK_DRAIN");
    EXPECT_FALSE(sent);
    EXPECT_GE(took, SerialPort::sendBoundMs / 1000.0 - 0.01);
    EXPECT_LT(took, SerialPort::sendBoundMs / 1000.0 + 1.5);
    // A working adapter afterwards: the timer left nothing behind.
    EXPECT_TRUE(serialPort->waitUntilSent());
}

}  // namespace
