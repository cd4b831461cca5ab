#include "firmware/sim_board.h"

#include "firmware/firmware_images.h"
#include "firmware/port_speed.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// How far ahead of the wall clock the chip may run before the board waits.
constexpr double aheadSlack = 0.0005;

constexpr std::uint32_t uart1Sr = 0x5230;
constexpr std::uint32_t flashIapsr = 0x505f;
// From an operation's last byte to EOP: the datasheet's word and block
// programming take 6.0 ms typical, 6.6 ms at most. The board sets EOP
// between steps of 1 ms, which start at the stop on that last byte, or
// later by a stop in between: 6.0 to 6.6 ms.
constexpr double eopDelay = 0.0056;

void pauseSeconds(double seconds) {
    const timespec t{0, static_cast<long>(seconds * 1e9)};
    ::nanosleep(&t, nullptr);
}

// A pseudo-terminal whose slave side is raw already, so nothing the chip
// says before the tool opens it is echoed back to the chip, and at the
// bootloader's 57,600 baud (see Options::speedFromPort).
int openAdapter(std::string& path) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("pty");
    path = ::ptsname(master);
    const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || ::tcgetattr(slave, &raw) != 0) throw std::runtime_error("pty slave");
    ::cfmakeraw(&raw);
    ::cfsetispeed(&raw, B57600);
    ::cfsetospeed(&raw, B57600);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

int openFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    // Read-write, so that neither side waits for the other to open it.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    return fd;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw std::runtime_error("write to the simulated line");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The observer's condition for a write to program memory at `address`. It
// follows the operation under way in user variables: s counts FLASH_CR2
// then FLASH_NCR2 written since the last operation, z is the size their
// mode gives (set on the NCR2 write: 4 for a word, 64 for a block, else 0),
// r the bytes still to come, n the next address; i, m, q are FLASH_IAPSR,
// CR2 and NCR2. b takes the first rule broken, and the simulator stops on
// the write while it is set. Short names: a condition is kept for each of
// the 7,800 watched bytes, and the simulator's heap suffers from long ones.
// With `stopAtEnd` the simulator also stops at an operation's last byte,
// and e counts the operations that had all their bytes.
std::string flashWriteCondition(std::uint32_t address, bool stopAtEnd) {
    const std::string a = std::to_string(address);
    return "(f=r==0)+(n=f?" + a + ":n)+(r=f?z:r)+(b=b?b:f*((i&2)==0)?1:f*(s!=2)?2:f*((z==0)+(q!=255-m))?3:f*((" +
           a + "&z-1)!=0)?4:" + a + "!=n?5:PC>32767?6:0)+(n=n+1)+(r=r-1)+(s=r?s:0)" +
           (stopAtEnd ? "+(e=e+(r==0))&&0||b||r==0" : "&&0||b");
}

}  // namespace

const char* lineFaultName(LineFault::Kind kind) {
    switch (kind) {
    case LineFault::Lost: return "Lost";
    case LineFault::Flipped: return "Flipped";
    case LineFault::Doubled: return "Doubled";
    default: return "None";
    }
}

const char* flashRuleText(int rule) {
    switch (rule) {
    case 1: return "program memory written while locked (PUL clear)";
    case 2: return "FLASH_CR2 and then FLASH_NCR2 not written since the last operation";
    case 3: return "neither word nor block programming, or NCR2 not the complement of CR2";
    case 4: return "operation not aligned to its size (4 bytes for a word, 64 for a block)";
    case 5: return "the bytes of an operation not consecutive";
    case 6: return "written by code running from flash";
    case 7: return "the bootloader's reset vector (0x8000..0x8003) written";
    case 8: return "a new operation before the last one had all its bytes";
    default: return "unknown";
    }
}

std::string Wiring::name() const {
    return std::string(rts ? "Rts" : "Dtr") + (resetWhenOn ? "ResetsWhenOn" : "ResetsWhenOff");
}

SimBoard::SimBoard(const std::vector<std::string>& hexFiles, Options options) : options_(options) {
    master_ = openAdapter(port_);
    time_ = std::make_unique<PublishedTime>(work_.path() + "/sim_time");
    const std::string in = work_.path() + "/to_chip";
    const std::string out = work_.path() + "/from_chip";
    toChip_ = openFifo(in);
    fromChip_ = openFifo(out);
    // -w: flash writes become plain stores. -P: a NUL prompt.
    std::vector<std::string> args = {"-t", "STM8S103", "-w", "-b", "-P", "-S", "uart=1,in=" + in + ",out=" + out};
    args.insert(args.end(), hexFiles.begin(), hexFiles.end());
    console_ = std::make_unique<UcsimConsole>(SSTM8_EXE, args, SIM_IDLE_AID, work_.path() + "/sstm8.err");
    console_->command("uart1_check_often=1");
    // Plain hex dumps, never disassembly.
    console_->command("set option analyzer 0");
    // The simulated STM8S103 has 6 KiB of RAM, its stack at 0x17FF and an
    // overflow stop below 0x1500; the real chip's 1 KiB, stack at 0x03FF,
    // would trip it. No stop, then.
    console_->command("sp_limit=0");
    console_->command("var sr rom 0x5230");
    if (options_.siliconUart) {
        // UART1_SR as silicon keeps it (see the traits in sim_board.h):
        // every write to DR stops the simulator and the board clears TC; a
        // byte whose reception ends while TC is clear stops it too, and the
        // board sets RXNE. The board writes SR in the I/O chip, past the
        // simulator's UART: a write to SR through the address space would
        // run the breakpoint below inside another expression, which the
        // simulator does not survive. The simulator notes every byte
        // received in uart1_received_char (256 here: no byte) right before
        // it sets RXNE, a write to SR, which stops it. (A condition that
        // cleared the note itself when TC is set would save most stops, but
        // an assignment there corrupts the simulator's heap as well.)
        console_->command("var tq");
        console_->command("break rom w 0x5231 1 if tq=1");
        console_->command("expr uart1_received_char=256");
        console_->command("break rom w 0x5230 1 if uart1_received_char!=256");
    } else {
        // TC, as silicon clears it: the write to DR that follows a read of
        // SR (the simulator clears it only when its transmitter next looks,
        // so a program that polls TC right after the write would see the
        // last byte's TC and overwrite the byte it just wrote). Any write to
        // SR while TC is clear keeps RXNE clear: with a received byte
        // waiting, TC is left as it is.
        console_->command("break rom w 0x5231 1 if ((sr&32)==0?(sr&=191):0)&&0");
    }
    if (options_.observeFlash) watchFlash();
    watchWatchdogs();
    poweredAt_ = monotonicSeconds();
}

void SimBoard::watchFlash() {
    const std::string file = work_.path() + "/observer.cmd";
    {
        std::ofstream out(file);
        for (const char* v : {"s", "z", "r", "n", "f", "b", "nb", "nw", "e"}) out << "var " << v << "\n";
        out << "var i rom 0x505f\nvar m rom 0x505b\nvar q rom 0x505c\n";
        // CR2: a new mode; an operation still short of bytes is rule 8.
        out << "break rom w 0x505b 1 if (b=b?b:(r!=0)*8)+(s=1)&&0||b\n";
        // NCR2 after CR2: the operation's size from CR2's mode; nb counts
        // the block operations, nw the word operations.
        out << "break rom w 0x505c 1 if (s=(s==1)*2)+(z=(m==64)*4+(m==1)*64)+(nb=nb+(m==1))+(nw=nw+(m==64))&&0\n";
        for (std::uint32_t a = 0x8000; a <= 0x8003; ++a) out << "break rom w 0x" << std::hex << a << std::dec << " 1 if b=7\n";
        const bool end = options_.endOfProgramming;
        for (std::uint32_t a = 0x8004; a <= 0x9E3F; ++a) out << "break rom w " << a << " 1 if " << flashWriteCondition(a, end) << "\n";
        for (std::uint32_t a = 0x9FC0; a <= 0x9FFF; ++a) out << "break rom w " << a << " 1 if " << flashWriteCondition(a, end) << "\n";
    }
    console_->command("exec \"" + file + "\"", 60);
}

void SimBoard::watchWatchdogs() {
    // Per watchdog: n refreshes, g the longest gap in 16 MHz ticks (the
    // cycles since l, the last one, times c: 8 when the clock was HSI/8 at
    // that refresh, else 1). A write to WWDG_CR that finds WDGA set and T6 clear
    // there stops the simulator: the chip asked for a reset.
    for (const char* v : {"kn", "kg", "kl", "kc", "wn", "wg", "wl", "wc", "wr", "wp", "ws", "wz"}) console_->command(std::string("var ") + v);
    console_->command("var ck rom 0x50c6");
    console_->command("var wd rom 0x50d1");
    const std::string gapK = "(sim_ticks-kl)*kc";
    const std::string gapW = "(sim_ticks-wl)*wc";
    console_->command("break rom w 0x50e0 1 if (kn=kn+1)+(kg=" + gapK + ">kg?" + gapK + ":kg)+(kl=sim_ticks)+(kc=ck&24?8:1)&&0");
    console_->command("break rom w 0x50d1 1 if (wn=wn+1)+(wp=" + gapW + ">wg?PC:wp)+(ws=" + gapW + ">wg?wz:ws)+(wg=" + gapW +
                      ">wg?" + gapW + ":wg)+(wl=sim_ticks)+(wc=ck&24?8:1)+(wz=PC)+(wr=(wd&192)==128)&&0||wr");
    resetRefreshWatch();
}

void SimBoard::watchIapsrWrites() {
    console_->command("var iw");
    console_->command("var ip");
    console_->command("expr (iw=0)+(ip=0)");
    console_->command("break rom w 0x505f 1 if (iw=iw+1)+(ip=PC)&&0");
}

long SimBoard::variable(const std::string& name) {
    // The console may echo the command first; an expression's digits are
    // not its value.
    const std::string command = "expr " + name;
    std::string answer = console_->command(command);
    if (answer.rfind(command, 0) == 0) answer.erase(0, command.size());
    return std::strtol(answer.c_str() + answer.find_first_of("-0123456789"), nullptr, 10);
}

void SimBoard::resetRefreshWatch() {
    console_->command("expr (kn=0)+(kg=0)+(kl=sim_ticks)+(kc=ck&24?8:1)+(wn=0)+(wg=0)+(wl=sim_ticks)+(wc=ck&24?8:1)");
}

// From the watch's variables: `prefix` n, the count, g, the longest gap,
// and l, the last refresh (k for IWDG, w for WWDG).
SimBoard::Refreshes SimBoard::refreshes(const std::string& prefix) {
    // The gap up to now counts too: a wait that never refreshed is caught.
    const long now = variable("sim_ticks");
    Refreshes r;
    r.count = variable(prefix + "n");
    r.longestGap =
        static_cast<double>(std::max(variable(prefix + "g"), (now - variable(prefix + "l")) * variable(prefix + "c"))) / 16e6;
    return r;
}

bool SimBoard::flashOperationPending() {
    return options_.observeFlash && variable("r") > 0;
}

void SimBoard::afterStop() {
    // Why the simulator stopped, in one question: a write to DR, a byte
    // received, the window watchdog, a flash rule, and from bit 4 on the
    // operations that had all their bytes (one more than last time: one
    // has just ended). The notes of the first two are cleared with it.
    const std::string uart = options_.siliconUart ? "tq+(uart1_received_char!=256)*2+" : "";
    const std::string flash = options_.observeFlash ? "+(b!=0)*8+e*16" : "";
    const std::string clear = options_.siliconUart ? "+((tq=0)*0)+((uart1_received_char=256)*0)" : "";
    const long why = variable(uart + "(wr!=0)*4" + flash + clear);
    if ((why >> 4) > operationsEnded_) {
        operationsEnded_ = why >> 4;
        if (options_.endOfProgramming) eopDue_ = simSeconds_ + eopDelay;
    }
    if ((why & 3) != 0) {
        const std::uint8_t before = rawIo(uart1Sr);
        std::uint8_t status = before;
        // A byte came while TC was clear: its RXNE was dropped. Set, as
        // silicon receives while it sends.
        if ((why & 2) != 0 && (status & 0x60) == 0) {
            status |= 0x20;
            ++receivedWhileSending_;
        }
        // Silicon clears TC at the write to DR that follows a read of SR.
        if ((why & 1) != 0) status = static_cast<std::uint8_t>(status & ~0x40);
        if (status != before) setRawIo(uart1Sr, status);
    }
    if ((why & 4) != 0) {
        // The window watchdog reset the firmware asked for.
        console_->command("expr wr=0");
        resetChip();
        ++wwdgResets_;
        --resets_;
    }
    if ((why & 8) == 0) return;
    violations_.push_back({static_cast<int>(variable("b")), console_->command("info reg")});
    console_->command("expr b=0");
}

// A register in the simulator's I/O chip (0x5000 on), read and written
// past the simulator's peripheral.
std::uint8_t SimBoard::rawIo(std::uint32_t address) {
    char line[48];
    std::snprintf(line, sizeof line, "dump io_chip 0x%x 0x%x 16", address - 0x5000, address - 0x5000);
    return parseDumpAnswer(console_->command(line), address - 0x5000, address - 0x5000)[0];
}

void SimBoard::setRawIo(std::uint32_t address, std::uint8_t value) {
    char line[48];
    std::snprintf(line, sizeof line, "set mem io_chip 0x%x 0x%02x", address - 0x5000, value);
    console_->command(line);
}

bool SimBoard::receiverOn() {
    constexpr std::uint32_t uart1Cr2 = 0x5235;
    constexpr std::uint8_t receiverEnable = 0x04;
    // One byte alone: a dump reads its whole line, UART1_DR among it, and
    // takes the byte the program has not read yet.
    return (peek(uart1Cr2) & receiverEnable) != 0;
}

void SimBoard::resetChip() {
    // A reset ends the operation under way.
    eopDue_ = -1;
    console_->command("reset");
    console_->command("sp_limit=0");
    console_->command("set mem rom 0x50d1 0x7f");
    if (options_.observeFlash) console_->command("expr (s=0)+(r=0)");
    ++resets_;
}

void SimBoard::setByte(std::uint32_t address, std::uint8_t value) {
    char line[64];
    std::snprintf(line, sizeof line, "set mem rom 0x%x 0x%02x", address, value);
    console_->command(line);
}

void SimBoard::loadFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        char line[32];
        std::snprintf(line, sizeof line, "set mem rom 0x%x", static_cast<unsigned>(address + at));
        std::string command = line;
        for (std::size_t i = at; i < bytes.size() && i < at + 16; ++i) {
            std::snprintf(line, sizeof line, " 0x%02x", bytes[i]);
            command += line;
        }
        console_->command(command);
    }
    // The observer took those for writes of a program: it starts over.
    if (options_.observeFlash) {
        console_->command("expr (b=0)+(r=0)+(s=0)");
        operationsEnded_ = variable("e");
    }
}

SimBoard::~SimBoard() {
    console_.reset();
    for (int fd : {master_, toChip_, fromChip_}) {
        if (fd >= 0) ::close(fd);
    }
}

void SimBoard::wire(const std::string& modemLog, Wiring wiring) {
    modemLog_ = modemLog;
    wiring_ = wiring;
    logOffset_ = 0;
    logRest_.clear();
    // The adapter's lines are off until the tool opens the port.
    dtr_ = false;
    rts_ = false;
}

void SimBoard::onLineChange(bool dtr, bool rts) {
    const bool before = wiring_.rts ? rts_ : dtr_;
    const bool after = wiring_.rts ? rts : dtr;
    dtr_ = dtr;
    rts_ = rts;
    if (before != after && after == wiring_.resetWhenOn) resetPending_ = true;
}

void SimBoard::readModemLog() {
    if (modemLog_.empty()) return;
    std::ifstream log(modemLog_, std::ios::binary);
    if (!log) return;
    log.seekg(logOffset_);
    std::string chunk((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    logOffset_ += static_cast<long long>(chunk.size());
    logRest_ += chunk;
    std::size_t end;
    while ((end = logRest_.find('\n')) != std::string::npos) {
        std::istringstream line(logRest_.substr(0, end));
        logRest_.erase(0, end + 1);
        long long ns = 0;
        std::string kind, dtr, rts;
        line >> ns >> kind >> dtr >> rts;
        if (kind == "SET") onLineChange(dtr == "dtr=1", rts == "rts=1");
    }
}

void SimBoard::service() {
    // The host's bytes first, the log second: a byte read here was written
    // before any edge that is in the log by now, or after it; either way it
    // must reach the chip only after that edge's reset.
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) break;  // nothing waiting, or nobody on the other side (EIO)
        held_.insert(held_.end(), buffer, buffer + n);
    }
    readModemLog();
    if (options_.speedFromPort) hostBaud_ = portSpeed(master_);
    if (!resetPending_ && !held_.empty()) {
        if (receiverOn()) {
            // At the wrong rate a byte is a start bit and some noise.
            if (!sameRate(chipBaud())) std::fill(held_.begin(), held_.end(), std::uint8_t{0xFF});
            writeAll(toChip_, held_.data(), held_.size());
        }
        held_.clear();
    }
    for (;;) {
        const ssize_t n = ::read(fromChip_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::vector<std::uint8_t> arrived;
        const bool rateMet = hostBaud_ == 0 || sameRate(chipBaud()) || sameRate(lastChipBaud_);
        for (ssize_t i = 0; i < n; ++i) {
            if (!rateMet) continue;
            const std::uint8_t b = buffer[i];
            if (chipFaultArmed_ && chipBytesSinceArm_++ == chipFault_.index) {
                chipFaultArmed_ = false;
                if (chipFault_.kind == LineFault::Lost) continue;
                if (chipFault_.kind == LineFault::Flipped) {
                    arrived.push_back(static_cast<std::uint8_t>(b ^ 0x10));
                    continue;
                }
                if (chipFault_.kind == LineFault::Doubled) arrived.push_back(b);
            }
            arrived.push_back(b);
        }
        for (const std::uint8_t b : arrived) sent_.push_back({simSeconds_, b});
        if (!arrived.empty()) bytesAtRate_[hostBaud_] += static_cast<long>(arrived.size());
        // Lost when nobody listens, as on a real line.
        [[maybe_unused]] const ssize_t ignored = ::write(master_, arrived.data(), arrived.size());
    }
}

std::string SimBoard::byteVariable(std::uint32_t address) {
    // Named in letters: an answer is read from its first digit on.
    std::string name = "pk";
    for (std::uint32_t a = address; a != 0; a >>= 4) name += static_cast<char>('a' + (a & 0xF));
    if (std::find(peeked_.begin(), peeked_.end(), address) == peeked_.end()) {
        console_->command("var " + name + " rom " + std::to_string(address));
        peeked_.push_back(address);
    }
    return name;
}

std::uint8_t SimBoard::peek(std::uint32_t address) {
    return static_cast<std::uint8_t>(variable(byteVariable(address)));
}

int SimBoard::chipBaud() {
    // Byte by byte: a dump reads whole lines, UART1_DR among them, and a
    // read of DR takes the byte the program has not read yet. BRR1, BRR2 and
    // CLK_CKDIVR in one expression: the board asks after every step while
    // the host's rate counts, and each console command costs a round trip.
    const long all = variable(byteVariable(0x5232) + "+" + byteVariable(0x5233) + "*256+" + byteVariable(0x50c6) + "*65536");
    const auto brr1 = static_cast<std::uint8_t>(all & 0xFF);
    const auto brr2 = static_cast<std::uint8_t>((all >> 8) & 0xFF);
    const auto ckdivr = static_cast<std::uint8_t>((all >> 16) & 0xFF);
    const int divider = (brr2 & 0xF0) << 8 | brr1 << 4 | (brr2 & 0x0F);
    const int clock = 16'000'000 >> ((ckdivr >> 3) & 3);
    return divider == 0 ? 0 : clock / divider;
}

void SimBoard::listenAt(int baud) {
    if (!setPortSpeed(master_, baud)) throw std::runtime_error("the port's speed");
}

bool SimBoard::sameRate(int chip) const {
    return hostBaud_ == 0 || std::abs(chip - hostBaud_) * 100 <= 3 * hostBaud_;
}

void SimBoard::armChipFault(LineFault fault) {
    chipFault_ = fault;
    chipBytesSinceArm_ = 0;
    chipFaultArmed_ = fault.kind != LineFault::None;
}

void SimBoard::step() {
    if (hostBaud_ != 0) lastChipBaud_ = chipBaud();
    const UcsimConsole::Step s = console_->stepOneMs();
    simSeconds_ += s.seconds;
    time_->set(simSeconds_);
    pc_ = s.pc;
    if (s.hasSp) sp_ = s.sp;
    if (s.stopped) afterStop();
}


bool SimBoard::runUntil(const std::function<bool()>& done, double wallSeconds) {
    const double deadline = monotonicSeconds() + wallSlack * wallSeconds;
    for (;;) {
        service();
        if (done()) return true;
        if (monotonicSeconds() > deadline) return false;
        if (resetPending_) {
            // The edge reached NRST: the chip starts over, and what the host
            // sent after the edge reaches the new start.
            resetChip();
            resetPending_ = false;
            continue;
        }
        const double ahead = simSeconds_ - (monotonicSeconds() - poweredAt_);
        if (options_.paced && ahead > aheadSlack) {
            pauseSeconds(std::min(ahead, 0.001));
            continue;
        }
        if (eopDue_ >= 0 && simSeconds_ >= eopDue_) {
            // The operation has ended, as the datasheet's time gives it.
            setRawIo(flashIapsr, static_cast<std::uint8_t>(rawIo(flashIapsr) | 0x04));
            eopDue_ = -1;
        }
        step();
    }
}

bool SimBoard::runFor(double seconds) {
    const double until = simSeconds_ + seconds;
    return runUntil([&] { return simSeconds_ >= until; }, 10 + 4 * seconds);
}

void SimBoard::hostSends(const std::vector<std::uint8_t>& bytes) {
    if (hostBaud_ != 0 && !sameRate(chipBaud())) {
        // At the wrong rate a byte is a start bit and some noise.
        const std::vector<std::uint8_t> noise(bytes.size(), 0xFF);
        writeAll(toChip_, noise.data(), noise.size());
        return;
    }
    writeAll(toChip_, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> SimBoard::chipSentSince(double at) const {
    std::vector<std::uint8_t> bytes;
    for (const ChipByte& b : sent_) {
        if (b.at > at) bytes.push_back(b.value);
    }
    return bytes;
}

double SimBoard::simToWall() const {
    const double wall = monotonicSeconds() - poweredAt_;
    return wall > 0 ? simSeconds_ / wall : 0;
}

void SimBoard::stopAt(std::uint32_t address) {
    char line[32];
    std::snprintf(line, sizeof line, "break 0x%x", address);
    console_->command(line);
}

bool saysHello(const SimBoard& board, double since) {
    return firmware::asText(board.chipSentSince(since)).find("hello, world\r\n") != std::string::npos;
}
