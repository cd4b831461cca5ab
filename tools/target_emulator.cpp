// stm8_target_emulator: an emulated STM8 board with its serial bootloader, on
// a pseudo-terminal. It prints the device path on its first line, plays the
// target's side of the upload byte by byte and checks the protocol as it goes:
//
//   tool -> 0x75           board -> one answer byte (or --answer-count)
//   tool -> 4 head bytes, block count
//   board -> one byte      tool -> block 1 (64 bytes), board -> ack, ...
//
// What arrived is written to files for the tests: --flash (the blocks as they
// land from 0x8000) and --wire (every byte with its CLOCK_MONOTONIC arrival
// time). Both are up to date before the board answers, so whoever has the
// answer can read them. Options make the board misbehave; see usage().
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/prctl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint8_t commandByte = 0x75;
constexpr std::size_t blockSize = 64;
constexpr unsigned maxBlocks = 121;

struct Options {
    std::string flashFile;
    std::string wireFile;
    long uploads = 1;            // 0: serve for ever
    bool noAnswer = false;
    long answerCount = 1;
    int answerValue = 0x00;
    long stopAckingAfter = -1;   // acknowledge only blocks 1..k
    long ackDelayMs = 0;
    bool chatter = false;
    long vanishAfter = -1;       // close the pty after receiving block k
    bool garbage = false;
};

void usage() {
    std::fputs(
        "usage: stm8_target_emulator [options]\n"
        "  --flash FILE           write the received blocks (from 0x8000) to FILE\n"
        "  --wire FILE            write every received byte with its arrival time (monotonic ns)\n"
        "  --uploads N            serve N uploads, then exit (0: for ever; default 1)\n"
        "  --no-answer            never answer the command byte\n"
        "  --answer-count N       answer the command byte with N bytes (default 1)\n"
        "  --answer-value V       value of every answer byte (default 0x00)\n"
        "  --stop-acking-after K  acknowledge blocks 1..K only\n"
        "  --ack-delay-ms D       acknowledge a block D ms after it arrived (a flash write)\n"
        "  --chatter              keep sending a byte every millisecond, without a break\n"
        "  --vanish-after K       close the device and exit after block K arrived\n"
        "  --garbage              answer every step with 1 to 4 random bytes\n",
        stderr);
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](long& target) {
            if (i + 1 >= argc) return false;
            target = std::strtol(argv[++i], nullptr, 0);
            return true;
        };
        long number = 0;
        bool ok = true;
        if (arg == "--flash" && i + 1 < argc) o.flashFile = argv[++i];
        else if (arg == "--wire" && i + 1 < argc) o.wireFile = argv[++i];
        else if (arg == "--uploads") ok = value(o.uploads);
        else if (arg == "--no-answer") o.noAnswer = true;
        else if (arg == "--answer-count") ok = value(o.answerCount);
        else if (arg == "--answer-value") { ok = value(number); o.answerValue = static_cast<int>(number & 0xFF); }
        else if (arg == "--stop-acking-after") ok = value(o.stopAckingAfter);
        else if (arg == "--ack-delay-ms") ok = value(o.ackDelayMs);
        else if (arg == "--chatter") o.chatter = true;
        else if (arg == "--vanish-after") ok = value(o.vanishAfter);
        else if (arg == "--garbage") o.garbage = true;
        else ok = false;
        if (!ok) return false;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

class Board {
public:
    Board(const Options& options, int master, std::string slavePath)
        : o_(options), master_(master), slavePath_(std::move(slavePath)) {}

    int run();

private:
    enum class Phase { idle, head, blocks };

    void onByte(std::uint8_t b);
    void answer(long count, Clock::time_point due);
    void finishUpload();
    void flushDue();
    bool nextWait(timespec& wait) const;
    void openFiles();
    void flushFiles();
    bool parkSlave();

    const Options& o_;
    int master_;
    std::string slavePath_;
    int parkedSlave_ = -1;  // our own slave descriptor while no tool holds the device
    std::mt19937 random_{12345};

    Phase phase_ = Phase::idle;
    std::vector<std::uint8_t> head_;
    unsigned blockCount_ = 0;
    std::vector<std::uint8_t> flash_;
    std::FILE* wireOut_ = nullptr;
    std::FILE* flashOut_ = nullptr;
    long uploadsDone_ = 0;
    bool toolSeen_ = false;
    bool violation_ = false;

    struct Pending {
        Clock::time_point due;
        std::uint8_t value;
    };
    std::vector<Pending> pending_;
    Clock::time_point nextChatter_ = Clock::now();
};

void Board::answer(long count, Clock::time_point due) {
    if (o_.garbage) count = std::uniform_int_distribution<long>(1, 4)(random_);
    for (long i = 0; i < count; ++i) {
        const auto value = o_.garbage ? static_cast<std::uint8_t>(random_() & 0xFF)
                                      : static_cast<std::uint8_t>(o_.answerValue);
        pending_.push_back({due, value});
    }
}

void Board::onByte(std::uint8_t b) {
    const auto now = Clock::now();
    if (wireOut_ != nullptr) {
        // Absolute CLOCK_MONOTONIC time, comparable with other processes' stamps.
        std::fprintf(wireOut_, "%lld %02X\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()),
                     b);
    }
    switch (phase_) {
        case Phase::idle:
            // Anything before the command byte is line noise to a bootloader.
            if (b != commandByte) return;
            if (!o_.noAnswer) answer(o_.answerCount, now);
            phase_ = Phase::head;
            head_.clear();
            return;
        case Phase::head:
            head_.push_back(b);
            if (head_.size() < 5) return;
            blockCount_ = head_[4];
            if (blockCount_ == 0 || blockCount_ > maxBlocks) {
                std::fprintf(stderr, "emulator: protocol violation: block count %u\n", blockCount_);
                violation_ = true;
            }
            flash_.clear();
            if (flashOut_ != nullptr) {
                // A new upload: the flash file shows this one only.
                std::fflush(flashOut_);
                [[maybe_unused]] const int ignored = ::ftruncate(::fileno(flashOut_), 0);
                std::rewind(flashOut_);
            }
            answer(1, now);
            phase_ = Phase::blocks;
            return;
        case Phase::blocks: {
            flash_.push_back(b);
            if (flash_.size() % blockSize != 0) return;
            const long block = static_cast<long>(flash_.size() / blockSize);
            if (flashOut_ != nullptr) std::fwrite(flash_.data() + flash_.size() - blockSize, 1, blockSize, flashOut_);
            if (block == o_.vanishAfter) {
                flushFiles();
                std::exit(0);
            }
            if (o_.stopAckingAfter < 0 || block <= o_.stopAckingAfter) {
                answer(1, now + std::chrono::milliseconds(o_.ackDelayMs));
            }
            if (static_cast<unsigned>(block) == blockCount_) finishUpload();
            return;
        }
    }
}

void Board::finishUpload() {
    if (!std::equal(head_.begin(), head_.begin() + 4, flash_.begin())) {
        std::fprintf(stderr, "emulator: protocol violation: head bytes differ from the start of block 1\n");
        violation_ = true;
    }
    ++uploadsDone_;
    std::printf("emulated board: received %u blocks (%zu bytes) at 0x8000..0x%04zX, reset entry %02X %02X %02X %02X\n",
                blockCount_, flash_.size(), 0x8000 + flash_.size() - 1, head_[0], head_[1], head_[2], head_[3]);
    std::fflush(stdout);
    phase_ = Phase::idle;
}

void Board::openFiles() {
    if (!o_.wireFile.empty()) wireOut_ = std::fopen(o_.wireFile.c_str(), "w");
    if (!o_.flashFile.empty()) flashOut_ = std::fopen(o_.flashFile.c_str(), "wb");
}

void Board::flushFiles() {
    if (wireOut_ != nullptr) std::fflush(wireOut_);
    if (flashOut_ != nullptr) std::fflush(flashOut_);
}

void Board::flushDue() {
    const auto now = Clock::now();
    if (o_.chatter && now >= nextChatter_) {
        pending_.push_back({now, 0x55});
        nextChatter_ = now + std::chrono::milliseconds(1);
    }
    std::size_t sent = 0;
    while (sent < pending_.size() && pending_[sent].due <= now) {
        if (::write(master_, &pending_[sent].value, 1) != 1) break;
        ++sent;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(sent));
}

// How long the next wait may last: until the next answer is due, to the
// nanosecond, so a simulated flash write takes its time and no more.
bool Board::nextWait(timespec& wait) const {
    Clock::duration left{};
    if (o_.chatter) {
        left = std::chrono::milliseconds(1);
    } else if (!pending_.empty()) {
        left = std::max(Clock::duration::zero(), pending_.front().due - Clock::now());
    } else {
        return false;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    wait.tv_sec = static_cast<time_t>(ns / 1000000000);
    wait.tv_nsec = static_cast<long>(ns % 1000000000);
    return true;
}

// Holds the slave side open while no tool does, so the master sees no hang-up
// between runs, and keeps it raw so nothing is echoed back.
bool Board::parkSlave() {
    parkedSlave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    if (parkedSlave_ < 0) return false;
    termios t{};
    if (::tcgetattr(parkedSlave_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(parkedSlave_, TCSANOW, &t);
    }
    return true;
}

int Board::run() {
    if (!parkSlave()) return 2;
    openFiles();
    for (;;) {
        flushDue();
        pollfd p{master_, POLLIN, 0};
        timespec wait{};
        const int r = ::ppoll(&p, 1, nextWait(wait) ? &wait : nullptr, nullptr);
        if (r < 0 && errno != EINTR) return 2;
        if (r <= 0) continue;
        if ((p.revents & POLLIN) != 0) {
            std::uint8_t buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                if (!toolSeen_ && parkedSlave_ >= 0) {
                    // A tool holds the device now: let its close show as a hang-up.
                    ::close(parkedSlave_);
                    parkedSlave_ = -1;
                }
                toolSeen_ = true;
                for (ssize_t i = 0; i < n; ++i) onByte(buffer[i]);
                // Before any answer to these bytes goes out.
                flushFiles();
                continue;
            }
        }
        if ((p.revents & (POLLHUP | POLLERR)) != 0 || (p.revents & POLLIN) != 0) {
            // The tool closed the device.
            if (o_.uploads != 0 && uploadsDone_ >= o_.uploads) return violation_ ? 3 : 0;
            if (o_.uploads != 0) return violation_ ? 3 : 4;  // it went away before finishing
            toolSeen_ = false;
            phase_ = Phase::idle;
            pending_.clear();
            if (!parkSlave()) return 2;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc == 2 && std::string(argv[1]) == "--help") {
        usage();
        return 0;
    }
    if (!parseOptions(argc, argv, options)) {
        usage();
        return 64;
    }
    // Answer exactly when due: the default 50 us of timer slack would add
    // itself to every simulated flash write.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("emulator: pseudo-terminal");
        return 2;
    }
    // Never block on a full queue: a board that chatters to nobody just drops bytes.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const char* slave = ::ptsname(master);
    if (slave == nullptr) return 2;
    std::printf("%s\n", slave);
    std::fflush(stdout);
    Board board(options, master, slave);
    return board.run();
}
