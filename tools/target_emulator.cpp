// stm8_target_emulator: an emulated STM8 board with our serial bootloader, on
// a pseudo-terminal. It prints the device path on its first line and plays
// the target's side of the upload byte by byte (board_protocol.h).
//
// It holds only the master side of the pseudo-terminal, so the tool finds
// nobody else on its device; it learns of the tool's open and close from
// inotify and from the hang-up the master sees.
//
// What arrived is written to files for the tests: --flash (the blocks as they
// land from 0x8000) and --wire (every byte with its CLOCK_MONOTONIC arrival
// time). Both are up to date before the board answers, so whoever has the
// answer can read them. Options make the board misbehave; see --help.
//
// After `--` it runs a command against the board under the modem-line aid
// (board_command.h) and ends with the command's status.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "board_command.h"
#include "board_line.h"
#include "board_options.h"
#include "board_protocol.h"
#include "chip_timing.h"
#include "pty_speed.h"

namespace {

using Clock = std::chrono::steady_clock;

// A DTR or RTS edge in the modem-line aid's log restarts the board, as the
// capacitor from that line to NRST does on a real one.
class ResetWatch {
public:
    ResetWatch(const std::string& path, const std::string& line)
        : path_(path), dtrWired_(line == "both" || line == "dtr"), rtsWired_(line == "both" || line == "rts") {
        if (path_.empty()) return;
        // The aid creates its log at its first event; the watch needs it now.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    bool active() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // True when a line fell since the last look.
    bool resetSeen() {
        if (path_.empty()) return false;
        std::FILE* log = std::fopen(path_.c_str(), "r");
        if (log == nullptr) return false;
        std::fseek(log, offset_, SEEK_SET);
        bool reset = false;
        char line[200];
        while (std::fgets(line, sizeof line, log) != nullptr) {
            const std::size_t length = std::strlen(line);
            if (length == 0 || line[length - 1] != '\n') break;  // the aid is still writing it
            offset_ += static_cast<long>(length);
            long long ns = 0;
            char kind[16] = {};
            int dtr = 0;
            int rts = 0;
            if (std::sscanf(line, "%lld %15s dtr=%d rts=%d", &ns, kind, &dtr, &rts) != 4) continue;
            if (std::strcmp(kind, "SET") != 0) continue;
            if ((dtrWired_ && dtrOn_ && dtr == 0) || (rtsWired_ && rtsOn_ && rts == 0)) reset = true;
            dtrOn_ = dtr != 0;
            rtsOn_ = rts != 0;
        }
        std::fclose(log);
        return reset;
    }

private:
    std::string path_;
    bool dtrWired_;
    bool rtsWired_;
    long offset_ = 0;
    bool dtrOn_ = false;
    bool rtsOn_ = false;
};

class Board {
public:
    Board(const BoardOptions& options, int master, std::string slavePath, BoardCommand* command)
        : o_(options),
          command_(command),
          model_(options),
          master_(master),
          slavePath_(std::move(slavePath)),
          resets_(options.modemLog, options.resetLine),
          line_(options.lineFaults) {}

    int run();

private:
    void onBytes(const std::uint8_t* bytes, std::size_t count);
    void toTool(std::uint8_t b, long baud, std::vector<std::uint8_t>& out);
    long toolReceives_ = 0;  // the tool's receiving speed, read once for each round of sending
    void onEvent(BootloaderModel::Event event);
    bool bootloaderAwake(Clock::time_point now) const;
    void onToolOpened();
    void onReset();
    void sendDue();
    bool nextWait(timespec& wait) const;
    void openFiles();
    void flushFiles();
    bool watch();

    const BoardOptions& o_;
    BoardCommand* command_;  // the command run against the board, if any
    BootloaderModel model_;
    int master_;
    std::string slavePath_;
    ResetWatch resets_;
    BoardLine line_;  // the speeds and the chosen faults between the tool and the board
    int inotify_ = -1;
    int logWatch_ = -1;
    bool toolPresent_ = false;
    long uploadsDone_ = 0;
    // With a command, the board's lines wait for its end: the command (the
    // tool, drawing its bar) has the terminal meanwhile.
    std::string reportLater_;
    long blocksInFile_ = 0;
    std::FILE* wireOut_ = nullptr;
    std::FILE* flashOut_ = nullptr;

    // Bytes the board sends on its own (chatter, an application, a burst).
    bool appRunning_ = false;
    Clock::time_point openedAt_{};
    Clock::time_point nextChatter_{};
    bool burstSent_ = false;
    bool buttonPressed_ = false;
    std::vector<std::uint8_t> echoed_;
    Clock::time_point lineFree_{};  // with a modelled line: when its last byte has arrived
};

void Board::openFiles() {
    if (!o_.wireFile.empty()) wireOut_ = std::fopen(o_.wireFile.c_str(), "we");
    if (!o_.flashFile.empty()) flashOut_ = std::fopen(o_.flashFile.c_str(), "wbe");
}

void Board::flushFiles() {
    if (wireOut_ != nullptr) std::fflush(wireOut_);
    if (flashOut_ != nullptr) std::fflush(flashOut_);
}

bool Board::watch() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return false;
    if (::inotify_add_watch(inotify_, slavePath_.c_str(), IN_OPEN) < 0) return false;
    if (resets_.active()) logWatch_ = ::inotify_add_watch(inotify_, resets_.path().c_str(), IN_MODIFY);
    return true;
}

void Board::onToolOpened() {
    toolPresent_ = true;
    openedAt_ = Clock::now();
    line_.restart();
    burstSent_ = false;
    // A running application prints until the board is restarted. Its first
    // byte waits a moment, until the tool has made the line raw.
    appRunning_ = o_.appChatter;
    buttonPressed_ = false;
    nextChatter_ = openedAt_ + std::chrono::milliseconds(5);
}

void Board::onReset() {
    // A board whose NRST is not wired (a printing program that nothing
    // restarts, or one waiting for its button) does not see the tool's pulse.
    if (o_.printingApp || (o_.buttonAfterMs >= 0 && !buttonPressed_)) return;
    model_.restart();
    appRunning_ = false;
}

bool Board::bootloaderAwake(Clock::time_point now) const {
    if (o_.printingApp || o_.echo) return false;
    return o_.buttonAfterMs < 0 || now >= openedAt_ + std::chrono::milliseconds(o_.buttonAfterMs);
}

void Board::onEvent(BootloaderModel::Event event) {
    switch (event) {
        case BootloaderModel::Event::uploadStarted:
            if (flashOut_ != nullptr) {
                // A new upload: the flash file shows this one only.
                std::fflush(flashOut_);
                [[maybe_unused]] const int ignored = ::ftruncate(::fileno(flashOut_), 0);
                std::rewind(flashOut_);
            }
            return;
        case BootloaderModel::Event::blockReceived:
        case BootloaderModel::Event::uploadFinished: {
            const auto& flash = model_.flash();
            const long written = model_.blocksReceived();
            if (flashOut_ != nullptr && model_.speaksVersion3()) {
                // Version 3 writes only the blocks that differ, in any
                // order: the file shows the upload's area as the chip holds it.
                std::rewind(flashOut_);
                std::fwrite(flash.data(), 1, flash.size(), flashOut_);
                std::fflush(flashOut_);
                [[maybe_unused]] const int ignored = ::ftruncate(::fileno(flashOut_), static_cast<off_t>(flash.size()));
            } else if (flashOut_ != nullptr && written > blocksInFile_) {
                // Each block lands in the file once, as it is written.
                std::fwrite(flash.data() + flash.size() - BootloaderModel::blockSize, 1, BootloaderModel::blockSize,
                            flashOut_);
                blocksInFile_ = written;
            }
            if (written == o_.vanishAfter) {
                flushFiles();
                std::exit(0);
            }
            if (event != BootloaderModel::Event::uploadFinished) return;
            ++uploadsDone_;
            const auto& head = model_.head();
            // Two lines, each narrower than an 80-column terminal.
            char lines[160];
            std::snprintf(lines, sizeof lines,
                          "emulated board: received %u blocks (%zu bytes) at 0x8000..0x%04zX\n"
                          "  reset entry %02X %02X %02X %02X\n",
                          model_.blockCount(), flash.size(), 0x8000 + flash.size() - 1, head[0], head[1], head[2],
                          head[3]);
            if (command_ != nullptr) {
                reportLater_ += lines;
                return;
            }
            std::fputs(lines, stdout);
            std::fflush(stdout);
            return;
        }
        case BootloaderModel::Event::none:
            return;
    }
}

void Board::onBytes(const std::uint8_t* bytes, std::size_t count) {
    const auto received = Clock::now();
    // Version 3's speed as of now, against the tool's.
    if (model_.speaksVersion3()) onEvent(model_.tick(received));
    ToolSpeeds tool;
    const bool toolSpeedKnown = readToolSpeeds(master_, tool);
    for (std::size_t i = 0; i < count; ++i) {
        auto now = received;
        if (o_.lineDelayUs >= 0) {
            // 11 bits per character at the board's speed.
            const auto characterTime = chip_timing::characterTime(model_.uartBaud());
            lineFree_ = std::max(received + std::chrono::microseconds(o_.lineDelayUs), lineFree_) + characterTime;
            now = lineFree_;
        }
        if (wireOut_ != nullptr) {
            // Absolute CLOCK_MONOTONIC time, comparable with other processes' stamps.
            std::fprintf(wireOut_, "%lld %02X\n",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()),
                         bytes[i]);
        }
        if (o_.echo) {
            echoed_.push_back(bytes[i]);
            continue;
        }
        const long boardBaud = model_.uartBaud();
        for (const std::uint8_t b : line_.pass(LineDirection::toBoard, bytes[i], toolSpeedKnown ? tool.sends : boardBaud,
                                               boardBaud)) {
            if (!bootloaderAwake(received)) continue;
            // The bootloader answers the command byte; an application does not
            // listen, but the tool's command byte comes only after a reset.
            if (b == 0x75) appRunning_ = false;
            // Version 3's program, like the others, hears the command byte only
            // after a reset the board cannot see without the modem-line log.
            if (b == 0x75 && o_.modemLog.empty() && model_.speaksVersion3() && model_.programRunning()) {
                model_.restart(now);
            }
            const BootloaderModel::Event event = model_.onByte(b, now);
            if (event == BootloaderModel::Event::uploadStarted) blocksInFile_ = 0;
            onEvent(event);
        }
    }
    // Before any answer to these bytes goes out.
    flushFiles();
}

void Board::sendDue() {
    const auto now = Clock::now();
    if (toolPresent_ && o_.buttonAfterMs >= 0 && !buttonPressed_ &&
        now >= openedAt_ + std::chrono::milliseconds(o_.buttonAfterMs)) {
        // The user presses the reset button: the bootloader listens now.
        buttonPressed_ = true;
        model_.restart();
        appRunning_ = false;
    }
    onEvent(model_.tick(now));
    flushFiles();
    std::vector<std::uint8_t> out;
    ToolSpeeds tool;
    toolReceives_ = toolPresent_ && readToolSpeeds(master_, tool) ? tool.receives : 0;
    for (const BootloaderModel::Answer& a : model_.takeDueAnswers(now)) toTool(a.value, a.baud, out);
    // A jumper: the tool's own bytes, at its own speed.
    out.insert(out.end(), echoed_.begin(), echoed_.end());
    echoed_.clear();
    const long baud = model_.uartBaud();
    if (toolPresent_ && (o_.chatter || appRunning_) && now >= nextChatter_) {
        toTool(0x55, baud, out);
        nextChatter_ = now + std::chrono::milliseconds(1);
    }
    if (toolPresent_ && o_.printingApp && now >= nextChatter_) {
        for (const char c : std::string("hello, world\r\n")) toTool(static_cast<std::uint8_t>(c), baud, out);
        nextChatter_ = now + std::chrono::milliseconds(100);
    }
    if (toolPresent_ && o_.burstAfterOpenMs >= 0 && !burstSent_ &&
        now >= openedAt_ + std::chrono::milliseconds(o_.burstAfterOpenMs)) {
        for (long i = 0; i < o_.burstBytes; ++i) toTool(0x42, baud, out);
        burstSent_ = true;
    }
    // Never blocks: the master is non-blocking, and a board that talks to
    // nobody just loses its bytes.
    if (!out.empty() && toolPresent_) [[maybe_unused]] const ssize_t ignored = ::write(master_, out.data(), out.size());
}

// A byte of the board's, sent at `baud`, through the line to the tool's
// receiver; nobody counts bytes while the tool is away.
void Board::toTool(std::uint8_t b, long baud, std::vector<std::uint8_t>& out) {
    if (!toolPresent_) return;
    const long receives = toolReceives_ > 0 ? toolReceives_ : baud;
    for (const std::uint8_t arrived : line_.pass(LineDirection::toTool, b, baud, receives)) out.push_back(arrived);
}

// How long the next wait may last: until the next answer is due, to the
// nanosecond, so a simulated flash write takes its time and no more. False
// when nothing is due: wait for the tool.
bool Board::nextWait(timespec& wait) const {
    auto until = Clock::time_point::max();
    Clock::time_point due{};
    if (model_.nextDue(due)) until = due;
    if (toolPresent_ && (o_.chatter || appRunning_ || o_.printingApp)) until = std::min(until, nextChatter_);
    if (!echoed_.empty()) until = Clock::now();
    if (toolPresent_ && o_.buttonAfterMs >= 0 && !buttonPressed_) {
        until = std::min(until, openedAt_ + std::chrono::milliseconds(o_.buttonAfterMs));
    }
    if (toolPresent_ && o_.burstAfterOpenMs >= 0 && !burstSent_) {
        until = std::min(until, openedAt_ + std::chrono::milliseconds(o_.burstAfterOpenMs));
    }
    if (until == Clock::time_point::max()) return false;
    const auto ns = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
    wait.tv_sec = static_cast<time_t>(ns / 1000000000);
    wait.tv_nsec = static_cast<long>(ns % 1000000000);
    return true;
}

int Board::run() {
    // The watch comes before the path is told: a tool that opens the device
    // at once must not go unseen.
    if (!watch()) return 2;
    // Power-up: the bootloader listens, and starts a stored program once its
    // window (if any) has passed.
    model_.restart(Clock::now());
    openFiles();
    if (command_ == nullptr) {
        std::printf("%s\n", slavePath_.c_str());
        std::fflush(stdout);
    } else if (!command_->start(commandWithPort(o_.command, slavePath_))) {
        std::perror("stm8_target_emulator: the command");
        return 125;
    }
    for (;;) {
        sendDue();
        // The master is watched only while the tool holds the device: with
        // nobody on the other side it reports a hang-up without end.
        const int ended = command_ != nullptr ? command_->endedFd() : -1;
        pollfd p[3] = {{inotify_, POLLIN, 0}, {ended, POLLIN, 0}, {master_, POLLIN, 0}};
        timespec wait{};
        bool due = nextWait(wait);
        // Without a pidfd the command's end is looked for every 50 ms.
        constexpr timespec look{0, 50000000};
        if (command_ != nullptr && ended < 0 && (!due || wait.tv_sec > 0 || wait.tv_nsec > look.tv_nsec)) {
            wait = look;
            due = true;
        }
        const int r = ::ppoll(p, toolPresent_ ? 3 : 2, due ? &wait : nullptr, nullptr);
        if (r < 0 && errno != EINTR) return 2;
        if (command_ != nullptr && ((p[1].revents & POLLIN) != 0 || (ended < 0 && command_->ended()))) {
            flushFiles();
            std::fputs(reportLater_.c_str(), stdout);
            std::fflush(stdout);
            return command_->status();
        }
        if (r <= 0) continue;
        if ((p[0].revents & POLLIN) != 0) {
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(inotify_, events, sizeof events);
            bool opened = false;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->wd != logWatch_ && (e->mask & IN_OPEN) != 0) opened = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            if (resets_.resetSeen()) onReset();
            if (opened && !toolPresent_) onToolOpened();
        }
        if (!toolPresent_) continue;
        if ((p[2].revents & POLLIN) != 0) {
            std::uint8_t buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                onBytes(buffer, static_cast<std::size_t>(n));
                continue;
            }
        }
        if ((p[2].revents & (POLLHUP | POLLERR)) != 0 || (p[2].revents & POLLIN) != 0) {
            // The tool closed the device.
            toolPresent_ = false;
            if (o_.uploads != 0 && uploadsDone_ >= o_.uploads) return model_.violation() ? 3 : 0;
            if (o_.uploads != 0) return model_.violation() ? 3 : 4;  // it went away before finishing
            onReset();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    BoardOptions options;
    if (argc == 2 && std::string(argv[1]) == "--help") {
        printBoardUsage(stdout);
        return 0;
    }
    if (!parseBoardOptions(argc, argv, options)) {
        printBoardUsage(stderr);
        return 64;
    }
    // Answer exactly when due: the default 50 us of timer slack would add
    // itself to every simulated flash write.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("emulator: pseudo-terminal");
        return 2;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const char* slave = ::ptsname(master);
    if (slave == nullptr) return 2;
    if (options.command.empty()) {
        Board board(options, master, slave, nullptr);
        return board.run();
    }
    std::string looked;
    const std::string aid = findModemAid(looked);
    if (aid.empty()) {
        std::fprintf(stderr,
                     "stm8_target_emulator: the modem-line aid is missing; looked for%s\n"
                     "It is built with the emulated board: cmake --build build --target modem_line_aid\n",
                     looked.c_str());
        return 125;
    }
    // The command's run serves any number of uploads, and its reset edges
    // come through the aid's log: one of its own unless one was named.
    options.uploads = 0;
    std::string scratch;
    if (options.modemLog.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        scratch = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stm8-board-XXXXXX";
        const int fd = ::mkstemp(scratch.data());
        if (fd < 0) {
            std::perror("stm8_target_emulator: the modem-line log");
            return 125;
        }
        ::close(fd);
        options.modemLog = scratch;
    }
    BoardCommand command(aid, options.modemLog);
    int status = 0;
    {
        Board board(options, master, slave, &command);
        status = board.run();
    }
    if (!scratch.empty()) ::unlink(scratch.c_str());
    return status;
}
