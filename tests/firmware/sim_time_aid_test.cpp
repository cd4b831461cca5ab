// The time aid (sim_time_aid.cpp) in a stand-in for the tool
// (sim_time_probe.cpp, built from the tool's own clock and port code): its
// clocks read the published time, and its waits last as long as the
// published time says, whatever the wall clock does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <termios.h>
#include <unistd.h>

#include "firmware/sim_clock.h"
#include "support/tool_run.h"

namespace {

class TimeAid : public testing::Test {
protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        time_.set(7.0);
        RunOptions options;
        options.env = {std::string("LD_PRELOAD=") + SIM_TIME_AID, preloadAsanOptions(),
                       std::string(SIM_TIME_FILE_VARIABLE) + "=" + time_.path()};
        options.timeoutSeconds = 60;
        probe_ = std::make_unique<Child>(std::vector<std::string>{SIM_TIME_PROBE, ::ptsname(master_)}, options);
        ASSERT_TRUE(probe_->waitForOutput("ready", 10000));
    }
    void TearDown() override {
        if (probe_) {
            send("q");
            probe_->wait();
        }
        ::close(master_);
    }

    void send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // True when the probe said `text` within wallMs of the wall clock.
    bool says(const std::string& text, int wallMs) { return probe_->waitForOutput(text, wallMs); }

    TempDir folder_;
    PublishedTime time_{folder_.path() + "/sim_time"};
    int master_ = -1;
    std::unique_ptr<Child> probe_;
};

// steady_clock (libstdc++ may read the clock without the PLT: it must not),
// clock_gettime, the link clock and the console clock all read the base
// plus the simulated time.
TEST_F(TimeAid, EveryClockOfTheToolReadsTheSimulatedTime) {
    time_.set(12.345678901);
    send("c");
    send("q");
    const RunResult r = probe_->wait();
    probe_.reset();
    const std::size_t at = r.out.find("clocks ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream words(r.out.substr(at + 7));
    long long steady = 0, direct = 0, link = 0, console = 0;
    words >> steady >> direct >> link >> console;
    const long long expected = static_cast<long long>(time_.baseNs()) + 12'345'678'901LL;
    EXPECT_EQ(steady, expected);
    EXPECT_EQ(direct, expected);
    EXPECT_EQ(link, expected);
    EXPECT_EQ(console, expected / 1'000'000);
}

struct Wait {
    const char* command;  // a wait of 100 ms
    const char* done;     // what the probe says when it ended
};

class TimeAidWaits : public TimeAid, public testing::WithParamInterface<Wait> {};

// A wait of 100 ms lasts while the simulated time stands still, goes on
// when it has passed 99 ms, and ends soon after it passed 100 ms.
TEST_P(TimeAidWaits, EndWhenTheSimulatedTimeHasPassed) {
    send(GetParam().command);
    EXPECT_FALSE(says(GetParam().done, 400)) << "ended on the wall clock";
    time_.set(7.099);
    EXPECT_FALSE(says(GetParam().done, 200)) << "ended early";
    time_.set(7.1005);
    EXPECT_TRUE(says(GetParam().done, 3000)) << "did not end";
}

INSTANTIATE_TEST_SUITE_P(Tool, TimeAidWaits,
                         testing::Values(Wait{"p 100", "paused"}, Wait{"s 100", "slept"}, Wait{"w 100", "timeout"}),
                         [](const testing::TestParamInfo<Wait>& info) { return std::string(1, info.param.command[0]); });

// The port's wait ends the moment a byte comes, the simulated time
// standing still; a byte sent and waited for until it left does not wait
// for the simulated time either (a pseudo-terminal has no transmitter).
TEST_F(TimeAid, InputAndSendingDoNotWaitForTheSimulatedTime) {
    send("w 100000");
    EXPECT_FALSE(says("input", 300));
    send("c");
    EXPECT_TRUE(says("input", 2000));
    EXPECT_TRUE(says("clocks", 2000));
    send("d");
    EXPECT_TRUE(says("drained", 2000));
}

}  // namespace
