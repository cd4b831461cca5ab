// Times a full upload (7744 bytes, 121 blocks) to the emulated board and
// prints figures to read, not tests: it never fails on a slow machine.
//
// 1. On the bare pseudo-terminal, with the board answering as our bootloader
//    does on a chip (6.5 ms per block, 12.5 ms for the last): how close the tool comes to the protocol's own
//    minimum, byte by byte (a bootloader the tool does not know) and in whole
//    blocks (ours), and how much processor time it uses.
// 2. On modelled adapters (bench/adapter_model.cpp makes each wait until sent
//    cost what the Linux drivers make it cost; the emulator models the line
//    and the adapter's way back): the full upload byte by byte and in whole
//    blocks, against the floor of the line itself.
//
//   upload_benchmark <stm8_corvex> <stm8_target_emulator> <adapter_model.so> [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "support/hex_text.h"

namespace {

// The protocol's minimum on a line without delay: two resets of 4 x 150 ms,
// the handshake pauses (5 + 5 + 3 x 5 + 25 + 5 + 4 x 5 ms), 121 flash writes
// (the emulator's --firmware-timing: 6.5 ms a block, 12.5 ms for the last,
// which also stores the entry) and the pause before the final reset.
constexpr double resetMs = 4 * 150.0;
constexpr double handshakeMs = 5 + 5 + 3 * 5 + 25 + 5 + 4 * 5;
constexpr int blocks = 121;
constexpr double flashWriteMs = 6.5;
constexpr double lastFlashWriteMs = 12.5;
constexpr double flashWritesMs = (blocks - 1) * flashWriteMs + lastFlashWriteMs;
constexpr double finalPauseMs = 10.0;
constexpr double minimumMs = 2 * resetMs + handshakeMs + flashWritesMs + finalPauseMs;
// On a real line the 7750 bytes also take their time: 11 bits each at 57600 baud.
constexpr double wireMs = (6 + 64.0 * blocks) * 11.0 / 57.6;
constexpr double floorMs = minimumMs + wireMs;

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string writeProgram() {
    char path[] = "/tmp/corvex-bench-XXXXXX";
    const int fd = mkstemp(path);
    const std::string text = hexProgram(0x8000, 0x9E3F);  // the largest program: 121 blocks
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(2);
    close(fd);
    return path;
}

// How the board and the adapter in front of it behave.
struct Setup {
    bool ours = true;          // our bootloader (whole blocks) or one the tool does not know
    const char* model = nullptr;  // ADAPTER_MODEL, or none for the bare pseudo-terminal
    long lineDelayUs = -1;     // the emulator's line model
    long answerLatencyUs = 0;
};

struct Board {
    pid_t pid;
    std::string port;
};

Board startBoard(const char* emulator, const std::string& wireFile, const Setup& setup) {
    int out[2];
    if (pipe(out) != 0) std::exit(2);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const std::string lineDelay = std::to_string(setup.lineDelayUs);
        const std::string answerLatency = std::to_string(setup.answerLatencyUs);
        std::vector<const char*> args = {emulator, "--firmware-timing", "--wire", wireFile.c_str()};
        if (!setup.ours) args.push_back("--unknown-bootloader");
        if (setup.lineDelayUs >= 0) args.insert(args.end(), {"--line-delay-us", lineDelay.c_str()});
        args.insert(args.end(), {"--answer-latency-us", answerLatency.c_str(), nullptr});
        execv(emulator, const_cast<char* const*>(args.data()));
        _exit(127);
    }
    close(out[1]);
    std::string port;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    return {pid, port};
}

struct Run {
    double wallMs = 0;
    double cpuMs = 0;
    int status = -1;
    double handshakeMs = 0;
    double blockSendMs = 0;
    double turnaroundMs = 0;
};

// Where the time beyond the minimum went, from the board's arrival times:
// the tool's sending of a block, and the answer-to-next-block turnaround
// beyond the 6.5 ms flash write (wake-ups of both processes and the kernel's
// pseudo-terminal work).
void readWire(const std::string& wireFile, Run& run) {
    std::vector<long long> ns;
    if (FILE* f = std::fopen(wireFile.c_str(), "r")) {
        long long t = 0;
        unsigned value = 0;
        while (std::fscanf(f, "%lld %x", &t, &value) == 2) ns.push_back(t);
        std::fclose(f);
    }
    if (ns.size() != 6 + 64 * static_cast<std::size_t>(blocks)) return;
    run.handshakeMs = static_cast<double>(ns[6] - ns[0]) / 1e6;
    for (int k = 0; k < blocks; ++k) {
        const std::size_t first = 6 + 64 * static_cast<std::size_t>(k);
        run.blockSendMs += static_cast<double>(ns[first + 63] - ns[first]) / 1e6 / blocks;
        if (k + 1 < blocks) {
            run.turnaroundMs +=
                (static_cast<double>(ns[first + 64] - ns[first + 63]) / 1e6 - flashWriteMs) / (blocks - 1);
        }
    }
}

Run uploadOnce(const char* tool, const char* emulator, const char* modelLib, const std::string& program,
               const Setup& setup) {
    const std::string wireFile = program + ".wire";
    const Board board = startBoard(emulator, wireFile, setup);
    const double start = nowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        if (setup.model != nullptr) {
            setenv("LD_PRELOAD", modelLib, 1);
            setenv("ADAPTER_MODEL", setup.model, 1);
        }
        execl(tool, tool, board.port.c_str(), program.c_str(), "notxbar", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.wallMs = nowMs() - start;
    waitpid(board.pid, nullptr, 0);  // it ends when the tool has closed the device
    readWire(wireFile, run);
    unlink(wireFile.c_str());
    run.cpuMs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The median of `runs` uploads; exits when one fails.
Run medianOf(int runs, const char* const* argv, const std::string& program, const Setup& setup, Run* fastest = nullptr,
             Run* slowest = nullptr) {
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
        const Run r = uploadOnce(argv[1], argv[2], argv[3], program, setup);
        if (r.status != 0) {
            std::fprintf(stderr, "upload failed with status %d (%s, %s)\n", r.status,
                         setup.model != nullptr ? setup.model : "pty", setup.ours ? "whole blocks" : "byte by byte");
            std::exit(1);
        }
        results.push_back(r);
    }
    std::sort(results.begin(), results.end(), [](const Run& a, const Run& b) { return a.wallMs < b.wallMs; });
    if (fastest != nullptr) *fastest = results.front();
    if (slowest != nullptr) *slowest = results.back();
    return results[results.size() / 2];
}

void benchPseudoTerminal(int runs, const char* const* argv, const std::string& program) {
    std::printf("1. pseudo-terminal, full upload of 7744 bytes in 121 blocks, board writing 6.5 ms per block, %d runs\n",
                runs);
    std::printf("   protocol minimum   %8.1f ms  (resets %.0f, handshake %.0f, flash writes %.0f, final pause %.0f)\n",
                minimumMs, 2 * resetMs, handshakeMs, flashWritesMs, finalPauseMs);
    for (const bool ours : {false, true}) {
        Setup setup;
        setup.ours = ours;
        Run fastest;
        Run slowest;
        const Run median = medianOf(runs, argv, program, setup, &fastest, &slowest);
        std::printf("   %s\n", ours ? "whole blocks (our bootloader)" : "byte by byte (a bootloader the tool does not know)");
        std::printf("     wall time (median) %8.1f ms  (fastest %.1f, slowest %.1f) = %.3f x the minimum\n",
                    median.wallMs, fastest.wallMs, slowest.wallMs, median.wallMs / minimumMs);
        std::printf("     CPU time           %8.1f ms  = %.2f %% of wall time\n", median.cpuMs,
                    100.0 * median.cpuMs / median.wallMs);
        std::printf("     board's view: handshake %.1f ms (pauses %.0f + four 1 ms receives), per block %.3f ms\n"
                    "       sending 64 bytes + %.3f ms answer turnaround\n",
                    median.handshakeMs, handshakeMs, median.blockSendMs, median.turnaroundMs);
    }
}

struct Adapter {
    const char* name;
    const char* model;
    long answerLatencyUs;  // the adapter's way back for the board's answer
};

void benchAdapters(const char* const* argv, const std::string& program) {
    // The way back: a USB adapter hands a received byte to the host at its
    // next bulk IN poll (1 ms frames); an FTDI chip holds it until its
    // latency timer runs out: 1 ms once the driver is asked for low latency,
    // 16 ms as it comes. A native UART interrupts at once.
    const Adapter adapters[] = {
        {"CH340/PL2303/CDC", "cdc", 1000},
        {"CP210x", "cp210x", 1000},
        {"FTDI, low latency", "ftdi", 1000},
        {"FTDI, 16 ms timer", "ftdi", 16000},
        {"native UART", "uart", 0},
    };
    std::printf("\n2. modelled adapters (see bench/adapter_model.cpp), full upload, one run each\n");
    std::printf("   floor: the protocol minimum above + %.0f ms of wire time for 7750 bytes at 57600 8N2 = %.0f ms\n",
                wireMs, floorMs);
    std::printf("   %-20s %12s %8s %14s %8s\n", "adapter", "byte by byte", "x floor", "whole blocks", "x floor");
    for (const Adapter& a : adapters) {
        Setup setup;
        setup.model = a.model;
        setup.lineDelayUs = std::strcmp(a.model, "uart") == 0 ? 0 : 600;
        setup.answerLatencyUs = a.answerLatencyUs;
        setup.ours = false;
        const Run perByte = medianOf(1, argv, program, setup);
        setup.ours = true;
        const Run whole = medianOf(1, argv, program, setup);
        std::printf("   %-20s %10.2f s %8.2f %12.2f s %8.2f\n", a.name, perByte.wallMs / 1e3, perByte.wallMs / floorMs,
                    whole.wallMs / 1e3, whole.wallMs / floorMs);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <stm8_corvex> <stm8_target_emulator> <adapter_model.so> [runs]\n", argv[0]);
        return 64;
    }
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    // The preloaded model must be found from the tool's own working folder.
    char modelPath[PATH_MAX];
    if (realpath(argv[3], modelPath) == nullptr) {
        std::perror(argv[3]);
        return 64;
    }
    argv[3] = modelPath;
    const std::string program = writeProgram();
    benchPseudoTerminal(runs, argv, program);
    benchAdapters(argv, program);
    unlink(program.c_str());
    return 0;
}
