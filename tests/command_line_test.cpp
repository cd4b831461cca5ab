// The command line and the port checks, on the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/case_name.h"
#include "support/hex_text.h"
#include "support/modem_log.h"
#include "support/tool_run.h"

namespace {

TEST(Usage, TooFewArgumentsPrintUsageAndTouchNoDevice) {
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"/dev/ttyUSB0"}}) {
        const std::string log = dir.path() + "/modem.log";
        const RunResult r = runTool(args, log);
        EXPECT_EQ(r.out, usageBytes);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(readModemLog(log).empty());
    }
}

TEST(PortErrors, MissingDeviceIsReportedBeforeTheFileIsRead) {
    // The HEX file does not exist either: only the port error may show.
    const RunResult r = runTool({"/nonexistent/ttyUSB0", "/nonexistent/app.ihx"});
    EXPECT_EQ(r.out, "Error: cannot open port /nonexistent/ttyUSB0: No such file or directory\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST(PortErrors, PortNameIsCutAfter255Bytes) {
    const std::string longName = "/nonexistent/" + std::string(300 - 13, 'p');
    const RunResult r = runTool({longName, "app.ihx"});
    EXPECT_EQ(r.out, "Error: cannot open port " + longName.substr(0, 255) + ": No such file or directory\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST(PortErrors, ARegularFileIsRefusedAndLeftUnchanged) {
    TempDir dir;
    const std::string content = hexProgram(0x8000, 0x80FF);
    const std::string file = dir.write("app.ihx", content);
    const std::string log = dir.path() + "/modem.log";
    // The HEX file given as the port by mistake.
    const RunResult r = runTool({file, file}, log);
    EXPECT_EQ(r.out, "Error: " + file + " is not a serial port\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readFile(file), content);
    for (const ModemEvent& e : readModemLog(log)) EXPECT_NE(e.kind, "WRITE");
}

TEST(PortErrors, DevNullIsNotASerialPort) {
    const RunResult r = runTool({"/dev/null", "app.ihx"});
    EXPECT_EQ(r.out, "Error: /dev/null is not a serial port\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST(PortErrors, PermissionDeniedNamesTheOwningGroup) {
    TempDir dir;
    const std::string device = dir.write("ttyFAKE0", "");
    ASSERT_EQ(::chmod(device.c_str(), 0), 0);
    struct stat info{};
    ASSERT_EQ(::stat(device.c_str(), &info), 0);
    const group* owner = ::getgrgid(info.st_gid);
    ASSERT_NE(owner, nullptr);
    RunOptions options;
    options.withoutAccessOverride = true;  // root would open any file
    const RunResult r = runTool({device, "app.ihx"}, {}, options);
    const std::string group = owner->gr_name;
    EXPECT_EQ(r.out, "Error: cannot open port " + device + ": Permission denied\n  Hint: add your user to group " +
                         group + " (sudo usermod -aG " + group + " $USER), then log in again\n");
    EXPECT_EQ(r.exitCode, 1);
}

// Whether the bar is on, seen in a whole upload to the emulated board.
struct BarSwitchCase {
    const char* what;
    std::vector<std::string> extra;
    bool bar;
};

void PrintTo(const BarSwitchCase& c, std::ostream* os) { *os << c.what; }

class BarSwitch : public testing::TestWithParam<BarSwitchCase> {};

TEST_P(BarSwitch, OnlyTheExactThirdWordTurnsTheBarOff) {
    const BarSwitchCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x8010));
    Emulator board;
    std::vector<std::string> args = {board.port(), file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = runTool(args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find(" Writing |") != std::string::npos, c.bar) << r.out;
    EXPECT_EQ(r.out.find(" please wait...") != std::string::npos, !c.bar) << r.out;
    if (!c.bar) {
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, BarSwitch,
    testing::Values(BarSwitchCase{"two arguments", {}, true}, BarSwitchCase{"notxbar", {"notxbar"}, false},
                    BarSwitchCase{"capitals", {"NOTXBAR"}, true},
                    BarSwitchCase{"trailing blank", {"notxbar "}, true},
                    BarSwitchCase{"leading hyphen", {"-notxbar"}, true},
                    BarSwitchCase{"as fourth argument", {"x", "notxbar"}, true},
                    BarSwitchCase{"fourth argument ignored", {"notxbar", "anything"}, false}),
    NameByWhat());

TEST(FileName, IsCutAfter255Bytes) {
    Emulator board;
    const std::string longName = "/nonexistent/" + std::string(300 - 13, 'f');
    const RunResult r = runTool({board.port(), longName});
    EXPECT_EQ(r.out, "Error: file " + longName.substr(0, 255) + " not found\n");
    EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
