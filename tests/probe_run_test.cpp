// stm8_corvex --probe against the emulated board wired and behaving in each
// way the probe must tell apart. The real executable, as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "link/bootloader_commands.h"

#include "support/case_name.h"
#include "support/hex_text.h"
#include "support/modem_log.h"
#include "support/tool_run.h"

namespace {

struct ProbeCase {
    const char* what;
    std::vector<std::string> board;  // besides --modem-log and the stored program
    bool modemAid;
    std::string out;  // <port> for the port
    int status;
    bool identifyAsked;  // who the bootloader is was asked (the button's rounds ask it too)
    bool stored = true;  // the board holds a program
    int poweredMs = 400;  // how long before the probe the board was powered up
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.what; }

class Probe : public testing::TestWithParam<ProbeCase> {};

// Two blocks of a program the board holds from its power-up; it starts
// 300 ms after each restart unless the bootloader hears from the tool.
std::string storedProgram(const TempDir& dir) {
    std::string bytes;
    for (unsigned a = 0x8000; a < 0x8080; ++a) bytes += static_cast<char>(patternByte(a));
    return dir.write("stored.bin", bytes);
}

TEST_P(Probe, TellsWhatWorks) {
    const ProbeCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.path() + "/modem.log";
    std::vector<std::string> options = {"--uploads", "0", "--modem-log", log, "--listen-window-ms", "300"};
    if (c.stored) options.insert(options.end(), {"--stored", storedProgram(dir)});
    options.insert(options.end(), c.board.begin(), c.board.end());
    Emulator board(options);
    // Powered up a while ago, its program running; or just now, its
    // bootloader still listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.poweredMs));
    const RunResult r = runTool({"--probe", board.port()}, c.modemAid ? log : std::string());
    auto image = std::make_unique<FlashImage>();
    for (unsigned a = 0x8000; a < 0x8080; ++a) (*image)[a] = patternByte(a);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%04X", static_cast<unsigned>(applicationCrc(*image, 2)));
    EXPECT_EQ(r.out, replaceAll(replaceAll(c.out, "<port>", board.port()), "<crc>", crc));
    EXPECT_EQ(r.exitCode, c.status);
    // Nothing but commands that change nothing: no head byte, no block.
    std::vector<std::uint8_t> sent;
    for (const auto& b : board.wire()) sent.push_back(b.value);
    for (std::uint8_t b : sent) EXPECT_TRUE(b == 0x75 || b == 0x69 || b == 0x67 || b == 0x5A || b == 0xA5 || b == 0x3C || b == 0xC3) << int{b};
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x69) > 0, c.identifyAsked);
    EXPECT_TRUE(board.flash().empty());
}

const std::string header =
    " Port:          <port> (no USB adapter information)\n"
    " DTR and RTS:   present\n"
    " Low latency:   not offered by the driver (harmless: answers come later)\n"
    " Echo test:     nothing comes back (TX and RX are not joined)\n";

const std::string ours =
    " Bootloader:    stm8_corvex's own, version 2; it holds a program of 128 bytes\n"
    "                (CRC-16 <crc>)\n";

INSTANTIATE_TEST_SUITE_P(
    Boards, Probe,
    testing::Values(
        ProbeCase{"DTR restarts the board", {"--reset-line", "dtr"}, true,
                  header +
                      " Reset on DTR:  a bootloader answers\n"
                      " Reset on RTS:  no answer\n" + ours +
                      " At the end:    the bootloader starts its program after its 1 s wait\n"
                      " Result:        a bootloader answers after a reset on DTR.\n"
                      " Next:          upload: stm8_corvex <port> app.ihx\n"
                      "                (--reset=dtr leaves RTS alone)\n",
                  0, true},
        ProbeCase{"RTS restarts the board", {"--reset-line", "rts"}, true,
                  header +
                      " Reset on DTR:  no answer\n"
                      " Reset on RTS:  a bootloader answers\n" + ours +
                      " At the end:    the bootloader starts its program after its 1 s wait\n"
                      " Result:        a bootloader answers after a reset on RTS.\n"
                      " Next:          upload: stm8_corvex <port> app.ihx\n"
                      "                (--reset=rts leaves DTR alone)\n",
                  0, true},
        // The chip's own window after the button: the identify byte follows
        // the button's answer, late on a busy machine.
        ProbeCase{"only the button", {"--reset-line", "none", "--button-after-ms", "8000", "--listen-window-ms", "1000"}, true,
                  header +
                      " Reset on DTR:  no answer\n"
                      " Reset on RTS:  no answer\n"
                      "Press the board's reset button now (10 s)...\n"
                      " Reset button:  a bootloader answers\n" + ours +
                      " At the end:    the bootloader starts its program after its 1 s wait\n"
                      " Result:        a bootloader answers after the reset button.\n"
                      " Next:          DTR and RTS do not restart the board: wire one to NRST (see\n"
                      "                the README), or upload with --reset=manual and press the\n"
                      "                button when asked: stm8_corvex --reset=manual <port> app.ihx\n",
                  0, true},
        ProbeCase{"an adapter without DTR and RTS", {"--reset-line", "none", "--button-after-ms", "2000"}, false,
                  " Port:          <port> (no USB adapter information)\n"
                  " DTR and RTS:   missing: the tool cannot restart the board\n"
                  "                (use --reset=manual and the board's reset button)\n"
                  " Low latency:   not offered by the driver (harmless: answers come later)\n"
                  " Echo test:     nothing comes back (TX and RX are not joined)\n"
                  "Press the board's reset button now (10 s)...\n"
                  " Reset button:  a bootloader answers\n" + ours +
                  " At the end:    the bootloader starts its program after its 1 s wait\n"
                  " Result:        a bootloader answers after the reset button.\n"
                  " Next:          this adapter has no DTR or RTS: upload with --reset=manual and\n"
                  "                press the button when asked:\n"
                  "                stm8_corvex --reset=manual <port> app.ihx\n",
                  0, true},
        ProbeCase{"a bootloader that does not tell who it is", {"--reset-line", "dtr", "--firmware-version", "1"}, true,
                  header +
                      " Reset on DTR:  a bootloader answers\n"
                      " Reset on RTS:  no answer\n"
                      " Bootloader:    it does not say which (not stm8_corvex's own, version 2 on)\n"
                      " At the end:    the board was restarted: its program runs after the\n"
                      "                bootloader's wait\n"
                      " Result:        a bootloader answers after a reset on DTR.\n"
                      " Next:          upload: stm8_corvex <port> app.ihx\n"
                      "                (--reset=dtr leaves RTS alone)\n",
                  0, true},
        // Opening the port restarted the board, or it was just powered up:
        // a bootloader answers before any restart. The probe lets it start
        // its program before it tries the lines.
        ProbeCase{"a bootloader listening already", {"--reset-line", "dtr"}, true,
                  header +
                      " No restart:    a bootloader answers already (opening the port may have\n"
                      "                restarted the board): waiting for it to give up\n"
                      " Reset on DTR:  a bootloader answers\n"
                      " Reset on RTS:  no answer\n" + ours +
                      " At the end:    the bootloader starts its program after its 1 s wait\n"
                      " Result:        a bootloader answers after a reset on DTR.\n"
                      " Next:          upload: stm8_corvex <port> app.ihx\n"
                      "                (--reset=dtr leaves RTS alone)\n",
                  0, true, true, 0},
        ProbeCase{"a blank chip's bootloader, listening for ever", {"--reset-line", "dtr"}, true,
                  header +
                      " No restart:    a bootloader answers already (opening the port may have\n"
                      "                restarted the board): waiting for it to give up\n"
                      " No restart:    a bootloader answers, and still after its wait: it holds\n"
                      "                no program, so which line restarts the board cannot be told\n"
                      " Bootloader:    stm8_corvex's own, version 2; it holds no program\n"
                      " Result:        a bootloader answers; it waits for a program all the time.\n"
                      " Next:          upload a program, then probe again to find the reset line:\n"
                      "                stm8_corvex <port> app.ihx\n",
                  0, true, false, 0},
        ProbeCase{"TX joined to RX", {"--echo"}, true,
                  " Port:          <port> (no USB adapter information)\n"
                  " DTR and RTS:   present\n"
                  " Low latency:   not offered by the driver (harmless: answers come later)\n"
                  " Echo test:     what is sent comes back: TX joined to RX, or a program\n"
                  "                that echoes\n"
                  " Reset on DTR:  the command byte comes back, nothing else\n"
                  " Reset on RTS:  the command byte comes back, nothing else\n"
                  " Result:        no bootloader answered; what is sent comes back.\n"
                  " Next:          take off a jumper between TX and RX; the adapter's TXD goes\n"
                  "                to the board's RX (PD6), its RXD to the board's TX (PD5).\n",
                  1, false},
        ProbeCase{"nothing answers at all", {"--reset-line", "none", "--button-after-ms", "60000"}, true,
                  header +
                      " Reset on DTR:  no answer\n"
                      " Reset on RTS:  no answer\n"
                      "Press the board's reset button now (10 s)...\n"
                      " Reset button:  no answer\n"
                      " Result:        nothing answered.\n"
                      " Next:          check the power, GND, and that TX and RX are crossed (TXD to\n"
                      "                PD6, RXD to PD5). Is the bootloader on the chip (see the README)?\n",
                  1, true}),
    NameByWhat());

}  // namespace
