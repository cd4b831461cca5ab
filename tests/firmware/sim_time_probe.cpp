// A stand-in for the tool under the time aid: it reads the clocks and waits
// the way the tool does (its own link clock, console clock and serial port,
// and std::chrono), on commands that come over a pseudo-terminal, one line
// each, and reports each on standard output:
//
//   c      "clocks S M R L": steady_clock, clock_gettime(CLOCK_MONOTONIC)
//          and the link clock in ns, the console clock in ms
//   p MS   pauseMs(MS) (clock_nanosleep, absolute): "paused"
//   s MS   std::this_thread::sleep_for (nanosleep): "slept"
//   w MS   the port's wait for input (poll): "input" or "timeout"
//   d      one byte sent and waited for until sent (tcdrain under the
//          tool's timer): "drained"
//   q      ends
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "console/clock.h"
#include "link/link_clock.h"
#include "link/serial_posix.h"

namespace {

long long ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// A command line from the port; the link clock's wait is long enough that
// only a command ends it.
bool readLine(PosixSerialPort& port, std::string& line) {
    line.clear();
    for (;;) {
        const auto byte = port.receiveByte(1'000'000'000);
        if (!byte) return false;
        if (*byte == '\n') return true;
        line += static_cast<char>(*byte);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    PosixSerialPort port;
    port.openPort(argv[1]);
    port.configureLine(57600, 8, 'N', 1, false, false);
    if (!port.isOpen() || !port.lineConfigured()) return 3;
    say("ready");
    std::string line;
    while (readLine(port, line)) {
        const char verb = line.empty() ? '?' : line[0];
        const int ms = line.size() > 2 ? std::stoi(line.substr(2)) : 0;
        switch (verb) {
            case 'c': {
                timespec mono{};
                ::clock_gettime(CLOCK_MONOTONIC, &mono);
                const long long direct = static_cast<long long>(mono.tv_sec) * 1'000'000'000LL + mono.tv_nsec;
                say("clocks " + std::to_string(ns(std::chrono::steady_clock::now())) + " " + std::to_string(direct) +
                    " " + std::to_string(ns(linkNow())) + " " + std::to_string(readClock()));
                break;
            }
            case 'p':
                pauseMs(ms);
                say("paused");
                break;
            case 's':
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                say("slept");
                break;
            case 'w': say(port.waitForInput(ms) == InputWait::ready ? "input" : "timeout"); break;
            case 'd': {
                const std::uint8_t byte = 0x55;
                say(port.sendBytes(&byte, 1) && port.waitUntilSent() ? "drained" : "stuck");
                break;
            }
            case 'q': return 0;
            default: say("what? " + line);
        }
    }
    return 1;
}
