// Times a full upload (7744 bytes, 121 blocks) to the emulated board that
// takes 5 ms per block, as a real flash write does, and prints how close the
// tool comes to the protocol's own minimum and how much processor time it
// uses. A figure to read, not a test: it never fails on a slow machine.
//
//   upload_benchmark <stm8_corvex> <stm8_target_emulator> [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// The protocol's minimum: two resets of 4 x 150 ms, the handshake pauses
// (5 + 5 + 3 x 5 + 25 + 5 + 4 x 5 ms), 121 flash writes of 5 ms and the
// pause before the final reset.
constexpr double resetMs = 4 * 150.0;
constexpr double handshakeMs = 5 + 5 + 3 * 5 + 25 + 5 + 4 * 5;
constexpr int blocks = 121;
constexpr double flashWriteMs = 5.0;
constexpr double finalPauseMs = 10.0;
constexpr double minimumMs = 2 * resetMs + handshakeMs + blocks * flashWriteMs + finalPauseMs;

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

struct Board {
    pid_t pid;
    std::string port;
};

Board startBoard(const char* emulator, const std::string& wireFile) {
    int out[2];
    if (pipe(out) != 0) std::exit(2);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl(emulator, emulator, "--ack-delay-ms", "5", "--wire", wireFile.c_str(), static_cast<char*>(nullptr));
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
    double wallMs;
    double cpuMs;
    int status;
    double handshakeMs;
    double blockSendMs;
    double turnaroundMs;
};

// Where the time beyond the minimum went, from the board's arrival times:
// the tool's sending of a block, and the answer-to-next-block turnaround
// beyond the 5 ms flash write (wake-ups of both processes and the kernel's
// pseudo-terminal work).
struct WireFigures {
    double handshakeMs = 0;
    double blockSendMs = 0;
    double turnaroundMs = 0;
};

WireFigures readWire(const std::string& wireFile) {
    std::vector<long long> ns;
    if (FILE* f = std::fopen(wireFile.c_str(), "r")) {
        long long t = 0;
        unsigned value = 0;
        while (std::fscanf(f, "%lld %x", &t, &value) == 2) ns.push_back(t);
        std::fclose(f);
    }
    WireFigures w;
    if (ns.size() != 6 + 64 * static_cast<std::size_t>(blocks)) return w;
    w.handshakeMs = static_cast<double>(ns[6] - ns[0]) / 1e6;
    for (int k = 0; k < blocks; ++k) {
        const std::size_t first = 6 + 64 * static_cast<std::size_t>(k);
        w.blockSendMs += static_cast<double>(ns[first + 63] - ns[first]) / 1e6 / blocks;
        if (k + 1 < blocks) {
            w.turnaroundMs += (static_cast<double>(ns[first + 64] - ns[first + 63]) / 1e6 - flashWriteMs) / (blocks - 1);
        }
    }
    return w;
}

Run uploadOnce(const char* tool, const char* emulator, const std::string& program, WireFigures& wire) {
    const std::string wireFile = program + ".wire";
    const Board board = startBoard(emulator, wireFile);
    const double start = nowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        execl(tool, tool, board.port.c_str(), program.c_str(), "notxbar", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = nowMs() - start;
    waitpid(board.pid, nullptr, 0);  // it ends when the tool has closed the device
    wire = readWire(wireFile);
    unlink(wireFile.c_str());
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return {wall, cpu, WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0, 0, 0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <stm8_corvex> <stm8_target_emulator> [runs]\n", argv[0]);
        return 64;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const std::string program = writeProgram();
    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
        WireFigures wire;
        Run r = uploadOnce(argv[1], argv[2], program, wire);
        r.handshakeMs = wire.handshakeMs;
        r.blockSendMs = wire.blockSendMs;
        r.turnaroundMs = wire.turnaroundMs;
        if (r.status != 0) {
            std::fprintf(stderr, "upload %d failed with status %d\n", i + 1, r.status);
            return 1;
        }
        results.push_back(r);
    }
    unlink(program.c_str());
    std::sort(results.begin(), results.end(), [](const Run& a, const Run& b) { return a.wallMs < b.wallMs; });
    const Run& median = results[results.size() / 2];
    std::printf("full upload, 7744 bytes in 121 blocks, board writing 5 ms per block, %d runs\n", runs);
    std::printf("  protocol minimum   %8.1f ms  (resets %.0f, handshake %.0f, flash writes %.0f, final pause %.0f)\n",
                minimumMs, 2 * resetMs, handshakeMs, blocks * flashWriteMs, finalPauseMs);
    std::printf("  wall time (median) %8.1f ms  (fastest %.1f, slowest %.1f)\n", median.wallMs, results.front().wallMs,
                results.back().wallMs);
    std::printf("  wall / minimum     %8.3f     (goal: at most 1.030)\n", median.wallMs / minimumMs);
    std::printf("  CPU time           %8.1f ms  = %.2f %% of wall time (goal: under 5 %%)\n", median.cpuMs,
                100.0 * median.cpuMs / median.wallMs);
    std::printf("  where the rest goes (board's view): handshake %.1f ms (pauses %.0f + four 1 ms receives),\n"
                "    per block %.3f ms sending 64 bytes with a drain after each + %.3f ms answer turnaround\n",
                median.handshakeMs, handshakeMs, median.blockSendMs, median.turnaroundMs);
    return 0;
}
