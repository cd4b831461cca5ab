// The emulated board running a command against itself (`stm8_target_emulator
// [options] -- COMMAND`): the device put into the command, the command under
// the modem-line aid so that its DTR/RTS edges restart the board, and the
// board ending with the command's status. Both as separate processes, as a
// newcomer without a board runs them.
#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/hex_text.h"
#include "support/tool_run.h"

namespace {

RunResult runBoard(const std::vector<std::string>& options, const std::vector<std::string>& command) {
    std::vector<std::string> argv = {EMULATOR_EXE};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    RunOptions run;
    run.timeoutSeconds = 60;
    return runProcess(argv, run);
}

// A board that holds a program of two blocks and starts it 300 ms after each
// restart: only a restart on its wired line brings the bootloader back.
std::vector<std::string> boardWithProgram(const TempDir& dir, const std::string& wiredLine) {
    std::string bytes;
    for (unsigned a = 0x8000; a < 0x8080; ++a) bytes += static_cast<char>(patternByte(a));
    return {"--stored", dir.write("stored.bin", bytes), "--listen-window-ms", "300", "--reset-line", wiredLine};
}

// The command starts while the bootloader still listens after power-up; it
// waits for the program to run first, so that only its own pulse can bring
// the bootloader back.
std::vector<std::string> afterTheWindow(std::vector<std::string> toolArguments) {
    std::vector<std::string> command = {"/bin/sh", "-c", "sleep 0.5; exec \"$@\"", "sh", CORVEX_EXE};
    command.insert(command.end(), toolArguments.begin(), toolArguments.end());
    return command;
}

struct ToolCase {
    const char* what;
    const char* wired;  // the line that reaches NRST on the board
    std::vector<std::string> tool;  // the tool's arguments, {} for the device
    int status;
    std::vector<std::string> expected;  // pieces the output holds (the board's lines come between the tool's)
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.what; }

class ToolAgainstTheBoard : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolAgainstTheBoard, RestartsTheBoardThroughItsLines) {
    const ToolCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.write("app.ihx", hexProgram(0x8000, 0x80FF));
    std::vector<std::string> tool;
    for (const std::string& argument : c.tool) tool.push_back(argument == "FILE" ? file : argument);
    const RunResult r = runBoard(boardWithProgram(dir, c.wired), afterTheWindow(tool));
    EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
    for (const std::string& piece : c.expected) EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n" << r.out;
    // The board's own lines wait for the command's end: they never cut into
    // what the tool draws on the terminal.
    const std::size_t board = r.out.find("emulated board:");
    if (board != std::string::npos) {
        EXPECT_EQ(r.out.find("stm8_corvex", board), std::string::npos) << r.out;
    }
    // The aid gave the pseudo-terminal its lines: no warning about them.
    EXPECT_EQ(r.err.find("has no DTR/RTS lines"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolAgainstTheBoard,
    testing::Values(
        ToolCase{"the probe finds the DTR line", "dtr", {"--probe", "{}"}, 0,
                 {" Reset on DTR:  a bootloader answers\n"
                  " Reset on RTS:  no answer\n"}},
        ToolCase{"the probe finds the RTS line", "rts", {"--probe", "{}"}, 0,
                 {" Reset on DTR:  no answer\n"
                  " Reset on RTS:  a bootloader answers\n"}},
        ToolCase{"an upload restarting on DTR", "dtr", {"--reset=dtr", "{}", "FILE", "notxbar"}, 0,
                 {" stm8_corvex done, thank you\n", "emulated board: received 4 blocks (256 bytes) at 0x8000..0x80FF\n"}},
        ToolCase{"an upload pulsing DTR on a board wired to RTS", "rts", {"--reset=dtr", "{}", "FILE", "notxbar"}, 1,
                 {"Error: no answer from the bootloader on "}}),
    NameByWhat());

struct CommandCase {
    const char* what;
    std::vector<std::string> command;
    std::string out;  // <port> for the device
    int status;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }

class BoardRunsACommand : public testing::TestWithParam<CommandCase> {};

TEST_P(BoardRunsACommand, GetsTheDeviceAndGivesItsStatus) {
    const CommandCase& c = GetParam();
    const RunResult r = runBoard({}, c.command);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    ASSERT_EQ(r.out.rfind("/dev/", 0), std::string::npos) << "the path is printed only without a command";
    const std::size_t at = r.err.find("/dev/pts/");
    const std::string port = at == std::string::npos ? std::string() : r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_EQ(r.out, replaceAll(c.out, "<port>", port)) << r.err;
}

// Each command tells its device on standard error, so that the expected
// output can name it.
INSTANTIATE_TEST_SUITE_P(
    Commands, BoardRunsACommand,
    testing::Values(
        CommandCase{"every {} replaced",
                    {"/bin/sh", "-c", "echo {} >&2; echo \"$0 $1\"", "port={}", "{}{}"},
                    "port=<port> <port><port>\n", 0},
        CommandCase{"the device last when no {}", {"/bin/sh", "-c", "echo \"$0\" >&2; echo \"at $0\""},
                    "at <port>\n", 0},
        CommandCase{"the command's exit status", {"/bin/sh", "-c", "echo \"$0\" >&2; exit 7"}, "", 7},
        CommandCase{"a command ended by a signal", {"/bin/sh", "-c", "echo \"$0\" >&2; kill -TERM $$"}, "", 143},
        CommandCase{"the aid and its log in the command's environment",
                    {"/bin/sh", "-c", "echo \"$0\" >&2; case \"$LD_PRELOAD\" in *modem_line_aid*) "
                                      "test -f \"$MODEM_AID_LOG\" && echo preloaded;; esac"},
                    "preloaded\n", 0}),
    NameByWhat());

TEST(BoardCommandStart, ACommandThatIsNotThereEndsWith127) {
    const RunResult r = runBoard({}, {"/no/such/command"});
    EXPECT_EQ(r.exitCode, 127);
    EXPECT_EQ(r.err, "stm8_target_emulator: cannot run /no/such/command: No such file or directory\n");
}

}  // namespace
