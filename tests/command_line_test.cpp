// The command line and the port checks, on the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

struct AskedCase {
    const char* what;
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const AskedCase& c, std::ostream* os) { *os << c.what; }

class AskedFor : public testing::TestWithParam<AskedCase> {};

TEST_P(AskedFor, AnswersAndEndsWithSuccessTouchingNoDevice) {
    const AskedCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.path() + "/modem.log";
    const RunResult r = runTool(c.args, log);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(readModemLog(log).empty());
}

// The banner's name and the version, so the two never look like different
// programs; the help is the usage text with every option under it.
const std::string versionLine = "corvex_stm8 v0.1 (stm8_corvex 0.2.0)\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, AskedFor,
    testing::Values(AskedCase{"-h", {"-h"}, helpBytes}, AskedCase{"--help", {"--help"}, helpBytes},
                    AskedCase{"--help among other words", {"--reset=dtr", "--help", "/dev/ttyUSB0"}, helpBytes},
                    AskedCase{"--version", {"--version"}, versionLine}, AskedCase{"-V", {"-V"}, versionLine}),
    NameByWhat());

TEST(Help, ListsEveryOptionWithinEightyColumns) {
    const RunResult r = runTool({"--help"});
    EXPECT_EQ(r.out.substr(0, usageBytes.size()), usageBytes);
    for (const char* option : {"--reset=MODE", "dtr", "rts", "manual", "--verify", "--probe", "-h, --help",
                               "-V, --version", "filename -"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    std::size_t start = 0;
    for (std::size_t end = r.out.find('\n'); end != std::string::npos; end = r.out.find('\n', start = end + 1)) {
        EXPECT_LE(end - start, 80u) << r.out.substr(start, end - start);
    }
}

// Words the tool cannot take end the run before any device is touched.
struct MistakeCase {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    int status;
};

void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.what; }

class Mistaken : public testing::TestWithParam<MistakeCase> {};

TEST_P(Mistaken, IsToldAndNothingIsTouched) {
    const MistakeCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.path() + "/modem.log";
    const RunResult r = runTool(c.args, log);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_TRUE(readModemLog(log).empty());
}

const std::string name256(256, 'n');

INSTANTIATE_TEST_SUITE_P(
    Words, Mistaken,
    testing::Values(
        MistakeCase{"an unknown option", {"--fast", "/dev/ttyUSB0", "app.ihx"},
                    "Error: unknown option --fast\n"
                    "  The options come before the port; stm8_corvex --help lists them.\n",
                    2},
        MistakeCase{"a reset mode the tool does not know", {"--reset=both-ways", "/dev/ttyUSB0", "app.ihx"},
                    "Error: --reset takes dtr, rts, both or manual, not 'both-ways'\n", 2},
        MistakeCase{"the probe without a port", {"--probe"},
                    "Error: --probe needs the port: stm8_corvex --probe /dev/ttyUSB0\n", 2},
        MistakeCase{"the verification without the file", {"--verify", "/dev/ttyUSB0"},
                    "Error: --verify needs the port and the HEX file: stm8_corvex --verify /dev/ttyUSB0 app.ihx\n", 2},
        // Once cut to 255 bytes, app.ihx.new could become app.ihx: a different
        // file than the one named would be written.
        MistakeCase{"a port name of 256 bytes", {"/dev/" + name256, "app.ihx"},
                    "Error: the port name is longer than 255 bytes\n", 1},
        MistakeCase{"a file name of 256 bytes", {"/dev/ttyUSB0", "/tmp/" + name256},
                    "Error: the file name is longer than 255 bytes\n", 1},
        // Taken for a third word, --verify would have let the upload write
        // the flash.
        MistakeCase{"an option after the file", {"/dev/ttyUSB0", "app.ihx", "--verify"},
                    "Error: --verify after the port: options come first\n"
                    "  For example: stm8_corvex --reset=dtr /dev/ttyUSB0 app.ihx; --help lists them.\n",
                    2},
        MistakeCase{"a reset mode after the port", {"/dev/ttyUSB0", "--reset=dtr", "app.ihx"},
                    "Error: --reset=dtr after the port: options come first\n"
                    "  For example: stm8_corvex --reset=dtr /dev/ttyUSB0 app.ihx; --help lists them.\n",
                    2},
        MistakeCase{"a word after the probe's port", {"--probe", "/dev/ttyUSB0", "app.ihx"},
                    "Error: --probe takes the port only, not 'app.ihx'\n", 2}),
    NameByWhat());

// A /sys and /dev of the test's own making, so the list of adapters the tool
// prints does not depend on the machine the test runs on.
class FakeDeviceTree {
public:
    void adapter(const std::string& name, const std::string& maker, const std::string& product,
                 const std::string& byId) {
        namespace fs = std::filesystem;
        const fs::path usb = fs::path(sys()) / "devices/pci0000:00/usb1/1-2";
        fs::create_directories(usb / "1-2:1.0" / name);
        std::ofstream(usb / "manufacturer") << maker << "\n";
        std::ofstream(usb / "product") << product << "\n";
        std::ofstream(usb / "idVendor") << "0403\n";
        std::ofstream(usb / "idProduct") << "6001\n";
        const fs::path ttyFolder = fs::path(sys()) / "devices/pci0000:00/usb1/1-2/1-2:1.0" / name / "tty" / name;
        fs::create_directories(ttyFolder);
        fs::create_symlink("../../../" + name, ttyFolder / "device");
        fs::create_directories(fs::path(sys()) / "class/tty");
        fs::create_symlink("../../devices/pci0000:00/usb1/1-2/1-2:1.0/" + name + "/tty/" + name,
                           fs::path(sys()) / "class/tty" / name);
        fs::create_directories(fs::path(dev()) / "serial/by-id");
        std::ofstream(fs::path(dev()) / name) << "";
        fs::create_symlink("../../" + name, fs::path(dev()) / "serial/by-id" / byId);
    }
    std::string sys() const { return dir_.path() + "/sys"; }
    std::string dev() const { return dir_.path() + "/dev"; }
    RunOptions options() const {
        RunOptions o;
        o.env = {"CORVEX_TEST_SYS_ROOT=" + sys(), "CORVEX_TEST_DEV_ROOT=" + dev()};
        return o;
    }

private:
    TempDir dir_;
};

TEST(PortErrors, AMissingDeviceListsTheAdaptersThereAre) {
    FakeDeviceTree none;
    // The HEX file does not exist either: only the port error may show.
    RunResult r = runTool({"/nonexistent/ttyUSB0", "/nonexistent/app.ihx"}, {}, none.options());
    EXPECT_EQ(r.out, "Error: cannot open port /nonexistent/ttyUSB0: No such file or directory\n"
                     "  No serial adapter found: is it plugged in?\n");
    EXPECT_EQ(r.exitCode, 1);

    FakeDeviceTree one;
    one.adapter("ttyUSB0", "FTDI", "FT232R USB UART", "usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
    r = runTool({"/nonexistent/ttyUSB1", "/nonexistent/app.ihx"}, {}, one.options());
    EXPECT_EQ(r.out, "Error: cannot open port /nonexistent/ttyUSB1: No such file or directory\n"
                     "  Serial adapters found:\n"
                     "    " + one.dev() + "/ttyUSB0  FTDI FT232R USB UART (by-id: usb-FTDI_FT232R_USB_UART_A12345-if00-port0)\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST(PortErrors, APortNameOfExactly255BytesIsTaken) {
    FakeDeviceTree none;
    const std::string longName = "/nonexistent/" + std::string(255 - 13, 'p');
    const RunResult r = runTool({longName, "app.ihx"}, {}, none.options());
    EXPECT_EQ(r.out, "Error: cannot open port " + longName + ": No such file or directory\n"
                     "  No serial adapter found: is it plugged in?\n");
    EXPECT_EQ(r.exitCode, 1);
}

const std::string notASerialPortAdvice =
    "  Name the adapter's device first (e.g. /dev/ttyUSB0), then the HEX file.\n";

TEST(PortErrors, ARegularFileIsRefusedAndLeftUnchanged) {
    TempDir dir;
    const std::string content = hexProgram(0x8000, 0x80FF);
    const std::string file = dir.write("app.ihx", content);
    const std::string log = dir.path() + "/modem.log";
    // The HEX file given as the port by mistake.
    const RunResult r = runTool({file, file}, log);
    EXPECT_EQ(r.out, "Error: " + file + " is not a serial port\n" + notASerialPortAdvice);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readFile(file), content);
    for (const ModemEvent& e : readModemLog(log)) EXPECT_NE(e.kind, "WRITE");
}

TEST(PortErrors, DevNullIsNotASerialPort) {
    const RunResult r = runTool({"/dev/null", "app.ihx"});
    EXPECT_EQ(r.out, "Error: /dev/null is not a serial port\n" + notASerialPortAdvice);
    EXPECT_EQ(r.exitCode, 1);
}

// What a user without rights is told, as a user without rights: each case
// gives the emulated board's device an owner, a group and a mode, and runs
// the tool as nobody.
struct AccessCase {
    const char* what;
    const char* group;      // the device's group
    mode_t mode;            // the device's mode
    bool hexReadable;       // whether nobody may read the HEX file
    std::string message;    // <port> and <file> stand for the paths
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.what; }

class AsNobody : public testing::TestWithParam<AccessCase> {};

TEST_P(AsNobody, IsToldWhatToDo) {
    const AccessCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const group* owner = ::getgrnam(c.group);
    ASSERT_NE(owner, nullptr);
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x8010));
    ASSERT_EQ(::chmod(file.c_str(), c.hexReadable ? 0644 : 0600), 0);
    Emulator board;
    ASSERT_EQ(::chown(board.port().c_str(), 0, owner->gr_gid), 0);
    ASSERT_EQ(::chmod(board.port().c_str(), c.mode), 0);
    RunOptions options;
    options.asUser = "nobody";
    const RunResult r = runTool({board.port(), file}, {}, options);
    EXPECT_EQ(r.out, replaceAll(replaceAll(c.message, "<port>", board.port()), "<file>", file));
    EXPECT_EQ(r.exitCode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsNobody,
    testing::Values(
        AccessCase{"root-only device", "root", 0600, true,
                   "Error: cannot open port <port>: Permission denied\n"
                   "  Only root may open <port>: mode crw------- (0600), owner root,\n"
                   "  group root. A udev rule can give it to group dialout\n"
                   "  (GROUP=\"dialout\", MODE=\"0660\"), or run the tool as root.\n"},
        AccessCase{"device of a group the user is not in", "dialout", 0660, true,
                   "Error: cannot open port <port>: Permission denied\n"
                   "  Add your user to group dialout (as root: usermod -aG dialout $USER),\n"
                   "  then log in again.\n"},
        AccessCase{"an unreadable HEX file", "root", 0666, false,
                   "Error: cannot open file <file>: Permission denied\n"
                   "  Check that you may read it: ls -l <file>\n"}),
    NameByWhat());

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
    const RunResult r = runTool(args, dir.path() + "/modem.log");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find(" Writing |") != std::string::npos, c.bar) << r.out;
    EXPECT_EQ(r.out.find(" please wait...") != std::string::npos, !c.bar) << r.out;
    const bool otherWord = c.extra.size() >= 1 && c.extra[0] != "notxbar";
    EXPECT_EQ(r.err, otherWord ? "stm8_corvex: unknown option '" + c.extra[0] +
                                     "': the bar stays on (notxbar turns it off)\n"
                               : "");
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

TEST(FileName, OfExactly255BytesIsTaken) {
    Emulator board;
    const std::string longName = "/nonexistent/" + std::string(255 - 13, 'f');
    const RunResult r = runTool({board.port(), longName});
    EXPECT_EQ(r.out, "Error: file " + longName + " not found\n"
                     "  Check its name and folder; the HEX file comes second, after the port.\n");
    EXPECT_EQ(r.exitCode, 1);
}

// The user's own terminal as the port would get the command byte on the
// screen and be left at 57600 baud, raw: it is refused, its settings as they
// were.
TEST(PortErrors, TheUsersOwnTerminalIsRefusedUntouched) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a terminal";
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    const std::string tool = CORVEX_EXE;
    const std::string command = "stty -g > " + dir.path() + "/before; " + tool + " /dev/tty " + file +
                                "; echo \"status=$?\"; " + tool + " \"$(tty)\" " + file + "; echo \"status=$?\"; stty -g > " +
                                dir.path() + "/after";
    RunOptions options;
    options.timeoutSeconds = 10;
    const RunResult r = runProcess({"/usr/bin/script", "-qec", command, "/dev/null"}, options);
    EXPECT_NE(r.out.find("Error: /dev/tty is this terminal, not a serial adapter"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
    std::size_t statuses = 0;
    for (std::size_t at = r.out.find("status=1"); at != std::string::npos; at = r.out.find("status=1", at + 1)) ++statuses;
    EXPECT_EQ(statuses, 2u) << r.out;
    EXPECT_EQ(readFile(dir.path() + "/before"), readFile(dir.path() + "/after"));
    EXPECT_FALSE(readFile(dir.path() + "/before").empty());
}

// A HEX file to come from standard input while that is the user's terminal
// would keep the port held while nothing comes.
TEST(StandardInput, ATerminalIsRefusedAtOnce) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a terminal on standard input";
    TempDir dir;
    const std::string log = dir.path() + "/modem.log";
    for (const char* name : {"-", ""}) {
        SCOPED_TRACE(std::string("file name '") + name + "'");
        Emulator board;
        // script gives the tool a terminal on all three standard descriptors.
        const std::string command = std::string(CORVEX_EXE) + " " + board.port() + " '" + name + "'";
        RunOptions options;
        options.timeoutSeconds = 10;
        options.env = {std::string("LD_PRELOAD=") + MODEM_AID_LIB, preloadAsanOptions(), "MODEM_AID_LOG=" + log};
        const RunResult r = runProcess({"/usr/bin/script", "-qec", command, "/dev/null"}, options);
        // Through a terminal each line ends in CR LF.
        EXPECT_NE(r.out.find("Error: the HEX file would come from standard input, which is a terminal\r\n"
                             "  Pipe it in or name the file, for example:\r\n"
                             "  stm8_corvex " + board.port() + " - < app.ihx\r\n"),
                  std::string::npos)
            << r.out;
        EXPECT_LT(r.seconds, 5.0);
        EXPECT_TRUE(readModemLog(log).empty());
        EXPECT_TRUE(board.wire().empty());
    }
}

}  // namespace
