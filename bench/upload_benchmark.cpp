// Times a full upload (7744 bytes, 121 blocks) to the emulated board and
// prints figures to read, not tests: it never fails on a slow machine.
//
// 1. On the bare pseudo-terminal, with the board answering as our bootloader
//    does on a chip (the emulator's --firmware-timing): how close the tool
//    comes to each conversation's own minimum, byte by byte (a bootloader the
//    tool does not know), in whole blocks (ours, version 1) and in checked
//    blocks with the flash verified and the program started at once (ours,
//    version 2); how much processor time it uses; and how long from the
//    command to the running program.
// 2. On modelled adapters (bench/adapter_model.cpp makes each wait until sent
//    cost what the Linux drivers make it cost; the emulator models the line
//    and the adapter's way back): the full upload in each conversation,
//    against the floor of the line itself.
//
// 3. Where the tests are built (ser2net and the modem-line aid at hand): a
//    port on another machine, rfc2217:// through ser2net on loopback, against
//    the same upload on the pseudo-terminal directly (both with the board's
//    lines through the aid), and through a relay that makes a 50 ms round
//    trip.
//
//   upload_benchmark <stm8_corvex> <stm8_target_emulator> <adapter_model.so> [runs [sections]]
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
#ifdef CORVEX_BENCH_REMOTE
#include <memory>

#include "support/remote_port.h"
#endif

namespace {

// Each conversation's minimum on a line without delay: the resets of
// 4 x 150 ms and the pause after the first, the handshake pauses (5 + 5 +
// 3 x 5 + 25 + 5 + 4 x 5 ms), 121 flash writes as the emulator's
// --firmware-timing makes them, and the end.
//   unknown and version 1: 6.5 ms a block, 12.5 ms for the last (which also
//     stores the entry), 10 ms, the final reset; the program starts after the
//     bootloader's listening window of 1 s.
//   version 2: 25 ms after the signature (the board erases its old entry),
//     block 1 as 15 words of 6 ms, the others in 6 ms, each block's check
//     read back from the flash (64 bytes at 85 us), the CRC of the whole
//     flash (85 us a byte), the entry (6 ms); the program starts at once.
constexpr double resetMs = 4 * 150.0;
constexpr double chipStartupMs = 100.0;
constexpr double handshakeMs = 5 + 5 + 3 * 5 + 25 + 5 + 4 * 5;
constexpr int blocks = 121;
constexpr double flashWriteMs = 6.5;
constexpr double flashWriteV2Ms = 6.0;  // a word or a block
constexpr double eraseBeforeBlocksMs = 25.0;
constexpr double crcMsPerByte = 0.085;
constexpr double listenWindowMs = 1000.0;

enum class Kind { unknown, version1, version2, version3 };

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::unknown: return "byte by byte (a bootloader the tool does not know)";
        case Kind::version1: return "whole blocks (ours, version 1)";
        case Kind::version2: return "checked blocks, verified, started at once (ours, version 2)";
        case Kind::version3: return "the stage in RAM, numbered blocks in a window (ours, version 3)";
    }
    return "";
}

double minimumMs(Kind kind) {
    const double start = resetMs + chipStartupMs + handshakeMs;
    if (kind == Kind::version2)
        return start + eraseBeforeBlocksMs + (15.0 + (blocks - 1)) * flashWriteV2Ms + crcMsPerByte * 64 * blocks +
               crcMsPerByte * 64 * blocks + flashWriteV2Ms;
    return start + (blocks - 1) * flashWriteMs + 12.5 + 10.0 + resetMs;
}

// On a real line the bytes also take their time: 11 bits each at 57600 baud.
double wireMs(Kind kind) {
    const double bytes = 6 + (kind == Kind::version2 ? 66.0 * blocks + 1 + 2 + 2 : 64.0 * blocks + 1);
    return bytes * 11.0 / 57.6;
}

double floorMs(Kind kind) {
    return minimumMs(kind) + wireMs(kind);
}

// From the command to the running program: the new program starts after the
// bootloader's window that follows the final reset, or at once.
double runningAfterMs(Kind kind, double wallMs) {
    return kind == Kind::version2 ? wallMs : wallMs + listenWindowMs;
}

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The program from 0x8000 to `last`, as a HEX file (text) or as the bytes
// the board holds (binary, for the emulator's --stored).
std::string writeProgram(unsigned last = 0x9E3F, bool binary = false) {
    char path[] = "/tmp/corvex-bench-XXXXXX";
    const int fd = mkstemp(path);
    std::string text;
    if (binary) {
        for (unsigned a = 0x8000; a <= last; ++a) text += static_cast<char>(patternByte(a));
    } else {
        text = hexProgram(0x8000, last);
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(2);
    close(fd);
    return path;
}

// How the tool reaches the board's port: directly, or through ser2net (and a
// relay that delays every byte). The last three move the board's lines
// through the modem-line aid.
enum class Path { bare, directWithLines, ser2net, ser2netAt50ms };

// How the board and the adapter in front of it behave.
struct Setup {
    Kind kind = Kind::version2;
    Path path = Path::bare;
    const char* model = nullptr;  // ADAPTER_MODEL, or none for the bare pseudo-terminal
    long lineDelayUs = -1;     // the emulator's line model
    long answerLatencyUs = 0;
    const char* speed = nullptr;       // the tool's --speed
    std::string storedFile;            // the program the board holds at power-up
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
        if (setup.kind == Kind::unknown) args.push_back("--unknown-bootloader");
        if (setup.kind == Kind::version1) args.insert(args.end(), {"--firmware-version", "1"});
        if (setup.kind == Kind::version3) args.insert(args.end(), {"--firmware-version", "3", "--listen-window-ms", "1000"});
        if (!setup.storedFile.empty()) args.insert(args.end(), {"--stored", setup.storedFile.c_str()});
        if (setup.lineDelayUs >= 0) args.insert(args.end(), {"--line-delay-us", lineDelay.c_str()});
        const std::string modemLog = wireFile + ".modem";
        if (setup.path != Path::bare) args.insert(args.end(), {"--modem-log", modemLog.c_str()});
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
// beyond the board's flash write (wake-ups of both processes and the kernel's
// pseudo-terminal work).
void readWire(const std::string& wireFile, Kind kind, Run& run) {
    std::vector<long long> ns;
    if (FILE* f = std::fopen(wireFile.c_str(), "r")) {
        long long t = 0;
        unsigned value = 0;
        while (std::fscanf(f, "%lld %x", &t, &value) == 2) ns.push_back(t);
        std::fclose(f);
    }
    const std::size_t stride = kind == Kind::version2 ? 66 : 64;
    if (kind == Kind::version3 || ns.size() < 6 + stride * static_cast<std::size_t>(blocks)) return;
    run.handshakeMs = static_cast<double>(ns[6] - ns[0]) / 1e6;
    for (int k = 0; k < blocks; ++k) {
        const std::size_t first = 6 + stride * static_cast<std::size_t>(k);
        run.blockSendMs += static_cast<double>(ns[first + stride - 1] - ns[first]) / 1e6 / blocks;
        // Block 1 of version 2 takes its 15 words; the others a block's write
        // (version 2: and the check read back).
        if (k >= 1 && k + 1 < blocks) {
            const double writeMs = kind == Kind::version2 ? flashWriteV2Ms + 64 * crcMsPerByte : flashWriteMs;
            run.turnaroundMs +=
                (static_cast<double>(ns[first + stride] - ns[first + stride - 1]) / 1e6 - writeMs) / (blocks - 2);
        }
    }
}

Run uploadOnce(const char* tool, const char* emulator, const char* modelLib, const std::string& program,
               const Setup& setup) {
    const std::string wireFile = program + ".wire";
    const Board board = startBoard(emulator, wireFile, setup);
    std::string port = board.port;
#ifdef CORVEX_BENCH_REMOTE
    std::unique_ptr<Ser2net> server;
    std::unique_ptr<DelayRelay> relay;
    if (setup.path == Path::ser2net || setup.path == Path::ser2netAt50ms) {
        Ser2netOptions options;
        options.modemLog = wireFile + ".modem";
        server = std::make_unique<Ser2net>(board.port, options);
        port = server->url();
        if (setup.path == Path::ser2netAt50ms) {
            relay = std::make_unique<DelayRelay>(server->port(), 25, 0);
            port = relay->url();
        }
    }
#endif
    const double start = nowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        // The emulated board has no DTR/RTS lines: the tool's warning about it
        // would only clutter the figures.
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        if (setup.model != nullptr) {
            setenv("LD_PRELOAD", modelLib, 1);
            setenv("ADAPTER_MODEL", setup.model, 1);
        }
#ifdef CORVEX_BENCH_REMOTE
        if (setup.path == Path::directWithLines) {
            setenv("LD_PRELOAD", MODEM_AID_LIB, 1);
            setenv("MODEM_AID_LOG", (wireFile + ".modem").c_str(), 1);
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        }
#endif
        const std::string speed = std::string("--speed=") + (setup.speed != nullptr ? setup.speed : "auto");
        execl(tool, tool, speed.c_str(), port.c_str(), program.c_str(), "notxbar", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.wallMs = nowMs() - start;
#ifdef CORVEX_BENCH_REMOTE
    relay.reset();
    server.reset();
#endif
    waitpid(board.pid, nullptr, 0);  // it ends when the tool has closed the device
    readWire(wireFile, setup.kind, run);
    unlink(wireFile.c_str());
    unlink((wireFile + ".modem").c_str());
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
                         setup.model != nullptr ? setup.model : "pty", nameOf(setup.kind));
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
    std::printf("1. pseudo-terminal, full upload of 7744 bytes in 121 blocks, board answering as on a chip, %d runs\n",
                runs);
    for (const Kind kind : {Kind::unknown, Kind::version1, Kind::version2}) {
        Setup setup;
        setup.kind = kind;
        Run fastest;
        Run slowest;
        const Run median = medianOf(runs, argv, program, setup, &fastest, &slowest);
        std::printf("   %s\n", nameOf(kind));
        std::printf("     minimum            %8.1f ms\n", minimumMs(kind));
        std::printf("     wall time (median) %8.1f ms  (fastest %.1f, slowest %.1f) = %.3f x the minimum\n",
                    median.wallMs, fastest.wallMs, slowest.wallMs, median.wallMs / minimumMs(kind));
        std::printf("     command to running program %8.1f ms\n", runningAfterMs(kind, median.wallMs));
        std::printf("     CPU time           %8.1f ms  = %.2f %% of wall time\n", median.cpuMs,
                    100.0 * median.cpuMs / median.wallMs);
        std::printf("     board's view: handshake %.1f ms (pauses %.0f + four 1 ms receives), per block %.3f ms\n"
                    "       sending a block + %.3f ms answer turnaround\n",
                    median.handshakeMs, handshakeMs + (kind == Kind::version2 ? eraseBeforeBlocksMs : 0.0),
                    median.blockSendMs, median.turnaroundMs);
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
    std::printf("\n2. modelled adapters (see bench/adapter_model.cpp), full upload, one run each;\n"
                "   floor: each conversation's minimum above plus its wire time at 57600 8N2\n");
    std::printf("   %-20s %14s %14s %14s\n", "adapter", "byte by byte", "version 1", "version 2");
    std::printf("   %-20s %12.2f s %12.2f s %12.2f s\n", "floor", floorMs(Kind::unknown) / 1e3,
                floorMs(Kind::version1) / 1e3, floorMs(Kind::version2) / 1e3);
    for (const Adapter& a : adapters) {
        Setup setup;
        setup.model = a.model;
        setup.lineDelayUs = std::strcmp(a.model, "uart") == 0 ? 0 : 600;
        setup.answerLatencyUs = a.answerLatencyUs;
        std::printf("   %-20s", a.name);
        for (const Kind kind : {Kind::unknown, Kind::version1, Kind::version2}) {
            setup.kind = kind;
            const Run run = medianOf(1, argv, program, setup);
            std::printf(" %9.2f s %4.2fx", run.wallMs / 1e3, run.wallMs / floorMs(kind));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

// Version 3 on every modelled adapter, at 250,000 baud (what the tool asks
// of a CH340, CP210x or FTDI adapter), from the command to the running
// program: the program starts at once after the stage's start command.
void benchVersion3(const char* const* argv, const std::string& program, const std::string& smallProgram,
                   const std::string& storedFile) {
    const Adapter adapters[] = {
        {"bare pseudo-terminal", nullptr, 0},
        {"CH340/PL2303/CDC", "cdc", 1000},
        {"CP210x", "cp210x", 1000},
        {"FTDI, low latency", "ftdi", 1000},
        {"FTDI, 16 ms timer", "ftdi", 16000},
    };
    std::printf("\n4. ours, version 3 (the stage in RAM, 16 MHz, numbered blocks in a window of 2), the board\n"
                "   answering as the chip does, command to running program, one run each\n");
    std::printf("   %-20s %14s %14s %14s %14s\n", "adapter", "full, 250000", "full, 57600", "1 KB", "full again");
    for (const Adapter& a : adapters) {
        Setup setup;
        setup.kind = Kind::version3;
        setup.model = a.model;
        setup.lineDelayUs = a.model == nullptr ? -1 : 600;
        setup.answerLatencyUs = a.answerLatencyUs;
        setup.speed = "250000";
        std::printf("   %-20s", a.name);
        const Run full = medianOf(1, argv, program, setup);
        setup.speed = "57600";
        const Run slow = medianOf(1, argv, program, setup);
        setup.speed = "250000";
        const Run small = medianOf(1, argv, smallProgram, setup);
        setup.storedFile = storedFile;
        const Run again = medianOf(1, argv, program, setup);
        std::printf(" %12.2f s %12.2f s %12.2f s %12.2f s\n", full.wallMs / 1e3, slow.wallMs / 1e3, small.wallMs / 1e3,
                    again.wallMs / 1e3);
        std::fflush(stdout);
    }
}

#ifdef CORVEX_BENCH_REMOTE
void benchRemote(int runs, const char* const* argv, const std::string& program) {
    std::printf("\n3. a port on another machine: rfc2217:// through ser2net on loopback (nodelay), board answering\n"
                "   as on a chip, its line at 57600 baud (each byte a character time), its lines moved through\n"
                "   the modem-line aid, %d runs\n",
                runs);
    struct Row {
        const char* name;
        Path path;
        int runs;
    };
    const Row rows[] = {
        {"pseudo-terminal directly", Path::directWithLines, runs},
        {"ser2net on loopback", Path::ser2net, runs},
        {"ser2net, 50 ms round trip", Path::ser2netAt50ms, 1},
    };
    for (const Kind kind : {Kind::version2, Kind::version3}) {
        std::printf("   %s\n", nameOf(kind));
        double directMs = 0;
        for (const Row& row : rows) {
            Setup setup;
            setup.kind = kind;
            setup.path = row.path;
            // The line's character times, as a board's UART takes them: a
            // server hands the device bytes as fast as they come.
            setup.lineDelayUs = 0;
            Run fastest;
            Run slowest;
            const Run median = medianOf(row.runs, argv, program, setup, &fastest, &slowest);
            if (row.path == Path::directWithLines) directMs = median.wallMs;
            std::printf("     %-27s %8.1f ms (fastest %.1f, slowest %.1f) = %.3f x directly\n", row.name,
                        median.wallMs, fastest.wallMs, slowest.wallMs, median.wallMs / directMs);
            std::fflush(stdout);
        }
    }
}
#endif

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
    const std::string smallProgram = writeProgram(0x83FF);
    const std::string storedFile = writeProgram(0x9E3F, true);
    // A fifth argument names the sections to run, "34" say; all by default.
    const std::string sections = argc > 5 ? argv[5] : "1234";
    if (sections.find('1') != std::string::npos) benchPseudoTerminal(runs, argv, program);
    if (sections.find('2') != std::string::npos) benchAdapters(argv, program);
    if (sections.find('4') != std::string::npos) benchVersion3(argv, program, smallProgram, storedFile);
#ifdef CORVEX_BENCH_REMOTE
    if (sections.find('3') != std::string::npos) benchRemote(runs, argv, program);
#endif
    unlink(program.c_str());
    unlink(smallProgram.c_str());
    unlink(storedFile.c_str());
    return 0;
}
