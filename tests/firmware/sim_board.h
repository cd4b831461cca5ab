// A board with the bootloader firmware running in the simulator sstm8:
// UART1 reaches a pseudo-terminal (the adapter the tool opens) through a
// FIFO pair, the tool's DTR/RTS edges reset the chip as the wiring says,
// and the simulated chip runs in steps of 1 ms paced to the wall clock.
//
// Simulator traits this rests on (ucsim 0.6.4 as Debian ships it; see its
// documentation, "sstm8 -h" and the sources of its stm8 serial and flash
// parts):
// - A serial line given a terminal is a second console: the UART's escape
//   character (0x18) and friends are taken as commands. A FIFO pair is
//   binary-clean, so the board bridges the pseudo-terminal to FIFOs itself.
// - Right after power-up the first transmit-enable sends one byte of
//   garbage (the transmitter starts out "busy"); a reset does not repeat it.
//   The tool discards input when it opens the port, as it would a real
//   board's power-up noise; harness-driven tests skip it.
// - Serial input is looked at only every so many instructions unless
//   uart1_check_often is set; without it bytes would trickle in a few per
//   millisecond. The board sets it, so input arrives at line speed.
// - Every character takes 10 bit times (8N2 would take 11): the simulated
//   line is 10 % faster than the real one, so a firmware that keeps up
//   here keeps up on silicon.
// - A received byte that finds the previous one still unread overwrites it
//   (and sets OR): a firmware too slow for back-to-back bytes loses data.
// - A byte that arrives while the receiver is off (REN clear in UART1_CR2)
//   is kept and handed to whichever program switches the receiver on next,
//   the bootloader after a reset, say; silicon drops it. The board drops
//   host bytes while the receiver is off.
// - Polling TXE stalls after two back-to-back writes (TXE never comes back);
//   polling TC works, but a write to DR clears TC only when the simulated
//   transmitter next looks: a program that writes DR and then waits for
//   TC (as the bootloader does, so that the last answer has left the line
//   before the UART is switched off) would see the old TC and overwrite
//   the byte. The board clears TC at every write to DR, as silicon's
//   SR-read-then-DR-write sequence does.
// - The UART sets its flags by writes of SR, and its write of SR keeps the
//   old value whenever TC is clear: a byte whose reception ends while the
//   chip sends never sets RXNE and is lost to the program (at 16 MHz, with
//   answers of several bytes, most bytes that come meanwhile). Without
//   Options::siliconUart the board clears TC in a breakpoint's condition
//   (only while no received byte waits: that write of SR would leave RXNE
//   clear) and the loss stays: a host in the tests that sends while the
//   chip answers meets damaged frames that silicon would not give it
//   (V3Host::ahead). With it, every write to DR stops the simulator and
//   the board clears TC; the simulator notes each byte received in
//   uart1_received_char, the board stops it on the write of SR that
//   follows and sets RXNE where it was dropped (receivedWhileSending()
//   counts them): the chip receives while it sends, as silicon does.
// - The board writes SR and FLASH_IAPSR in the I/O chip ("set mem io_chip"),
//   past the peripherals and their breakpoints: a write of SR in an
//   expression while a breakpoint on SR is set evaluates that breakpoint's
//   condition inside the expression, and the simulator does not survive
//   it (it frees twice). A breakpoint on reads of SR or DR would not need
//   the stops, but the simulator does not survive one that writes memory
//   either, and reading DR has side effects.
// - The console's dump reads whole lines of 16 bytes: a dump near UART1_DR
//   reads it and takes a received byte from the program (peek() reads one
//   byte alone).
// - After a read of SR followed by DR the error flags (PE, FE, NF, OR) read
//   as set, where silicon clears them; the firmware does not use them.
// - Cycles: running from RAM, the simulator counts the cycles of fetching
//   instructions; for the bootloader's loops that is about twice PM0044's
//   table (its receive loop: 148 ticks against 72). A tick is a cycle of
//   the 2 MHz clock (sim_ticks).
// - A program that runs into bytes that are no code can crash the
//   simulator ("malloc(): corrupted top size"); the test images start a
//   loop at their entry.
// - The STM8S103 model has 6 KiB of RAM with the stack at 0x17FF and stops
//   ("stack overflow") when SP falls below 0x1500; the real chip has 1 KiB
//   with the stack at 0x03FF. The board turns that stop off (sp_limit=0).
// - The clock is: CLK_CKDIVR sets the CPU clock and UART1 is timed from
//   it; sim_ticks counts CPU cycles at whatever clock runs (the watchdog
//   watch scales them to 16 MHz ticks, see refreshes()).
// - Neither watchdog is modelled: nothing resets the chip when one runs
//   out, or when a program writes WWDG_CR with WDGA set and T6 clear (a
//   window watchdog reset, how the stage restarts the chip). The board
//   watches WWDG_CR: a write that finds WDGA set and T6 clear there (the
//   stage writes its reset value twice) stops the simulator, and the board
//   resets the chip (wwdgResets() counts them). A reset leaves WWDG_CR as it
//   was; the board puts its reset value 7F back.
// - Flash programming is not modelled: with -w a write to flash is a plain
//   store and EOP never rises (its flash element stays in "wait_data"; a
//   value written to FLASH_IAPSR does not stick), so the firmware's bounded
//   wait runs out on every word and the check over the flash decides. The
//   element does keep the unlock sequence: keys in the wrong order lock the
//   program memory until the next reset (PUL stays clear), as on silicon.
//   FLASH_CR2 and FLASH_NCR2 read back as written and stay set. Its read of
//   FLASH_IAPSR returns EOP as the register holds it and clears it, so with
//   Options::endOfProgramming the board sets EOP there 6.0 to 6.6 ms after
//   an operation's last byte (the observer stops the simulator on it), and
//   the firmware's wait ends as it would on silicon.
// - Breakpoints: "break rom w ADDR 1 if COND" stops after a write when COND
//   holds; COND sees the memory as before the write, may assign user
//   variables ("var NAME"; "var NAME rom ADDR" names a byte of memory),
//   PC is the address after the writing instruction and sim_ticks counts
//   2 MHz ticks. "&&" and "||" evaluate both sides, "?:" works, "%" by 0
//   ends the simulator, and a condition must hold no spaces. Above about
//   8,200 breakpoints the simulator corrupts its heap, so the flash observer
//   watches only what the bootloader may write (below).
// - Speed: free running, at 2 MHz, it simulates 1.6 (check_often) to 2.5
//   times faster than the wall clock on a 2-core build machine, so the
//   listening window would close before the tool's command byte came. Its
//   console is read only every 1,000,000 instructions while it runs (and
//   input there stops the run and is swallowed), and only every 100 ms while
//   it stands still. So the board runs it one "step 1 ms" command at a
//   time, never ahead of the wall clock, with sim_idle_aid cutting the
//   100 ms; when the machine is too slow for real time the chip falls
//   behind instead (simToWall() tells by how much). At 16 MHz it runs about
//   13 times slower than real time. A tool under the time aid
//   (sim_time_aid.cpp) lives in the chip's time, which the board publishes
//   after every step (timeFile()): the chip may then run free.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "firmware/sim_clock.h"
#include "firmware/ucsim_console.h"
#include "support/process.h"

// Which modem line reaches NRST through the capacitor, and on which of its
// edges the chip restarts. With the usual adapter an asserted line ("on")
// is low, so turning it on pulls NRST down; an inverting adapter restarts
// the chip when the line turns off.
struct Wiring {
    bool rts = false;         // false: DTR
    bool resetWhenOn = true;  // false: inverted
    std::string name() const;
};

inline void PrintTo(const Wiring& w, std::ostream* out) {
    *out << w.name();
}

struct ChipByte {
    double at;  // simulated seconds since power-up
    std::uint8_t value;
};

// One byte of what the chip sends, damaged on its way to the host.
struct LineFault {
    enum Kind { None, Lost, Flipped, Doubled };
    Kind kind = None;
    std::size_t index = 0;  // the byte's number in the chip's output since armChipFault()
};
const char* lineFaultName(LineFault::Kind kind);

// How a flash write broke the flash controller's rules, as the observer
// saw it (see SimBoard::flashViolations).
struct FlashViolation {
    int rule = 0;       // the observer's code, see flashRuleText()
    std::string where;  // the simulator's report of the stop: the writing instruction
};
const char* flashRuleText(int rule);

class SimBoard {
public:
    struct Options {
        // The observer of the flash controller's rules (see watchFlash()).
        bool observeFlash = true;
        // The chip runs no faster than the wall clock (needed when the real
        // tool is the host on the wall clock); tests that play the host, and
        // a tool under the time aid, let it run free.
        bool paced = true;
        // The host's line speed is the one the program on the adapter's
        // pseudo-terminal set (the tool: 57,600 baud, or 250,000 for the
        // stage when asked): its bytes reach the chip, and the chip's reach
        // it, only while the chip's UART runs at that speed too (see
        // setHostBaud). Off: the pseudo-terminal's speed does not count.
        bool speedFromPort = false;
        // UART1_SR as silicon keeps it: a byte received while the chip
        // sends sets RXNE, and TC is cleared at every write to DR (the
        // simulator stops at each, and at each byte received). Off: bytes
        // received while TC is clear are lost (see the traits above).
        bool siliconUart = false;
        // EOP (FLASH_IAPSR) rises 6.0 to 6.6 ms after an operation's last
        // byte, as on silicon (the simulator never raises it: the
        // firmware's bounded wait runs out on every operation). Needs the
        // observer.
        bool endOfProgramming = false;
    };

    // Powers up a chip whose flash holds the given HEX files (a later file
    // wins where they overlap).
    explicit SimBoard(const std::vector<std::string>& hexFiles) : SimBoard(hexFiles, Options{}) {}
    SimBoard(const std::vector<std::string>& hexFiles, Options options);
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    // The adapter's device, for the tool.
    const std::string& port() const { return port_; }
    // The file that publishes the chip's time (sim_time.h), for the time
    // aid: SIM_TIME_FILE=<it> in the tool's environment.
    const std::string& timeFile() const { return time_->path(); }
    const std::string& folder() const { return work_.path(); }

    // From now on the modem-line aid's log at `path` drives NRST.
    void wire(const std::string& modemLog, Wiring wiring);

    // Runs the chip until `done` holds; false when wallSeconds pass first.
    // wallSeconds is what an idle machine needs; the bound only keeps a
    // broken chip from hanging the test, so it allows wallSlack times that
    // for a machine busy with other work (the simulator then runs slower,
    // and the chip's own time, which the tests judge, does not change).
    static constexpr double wallSlack = 4;
    bool runUntil(const std::function<bool()>& done, double wallSeconds);
    // Runs the chip for `seconds` of its time (bounded by the wall clock).
    bool runFor(double seconds);

    // A host on the line, without the pseudo-terminal: for tests that play
    // the host themselves.
    void hostSends(const std::vector<std::uint8_t>& bytes);
    // The host's line speed, for tests that switch it: from now on a byte
    // reaches the other side only when both sides run at the same rate
    // (within 3 %): the host's bytes at a wrong rate arrive as noise
    // (0xFF), the chip's are lost. 0 (the start): no such check. With
    // Options::speedFromPort the pseudo-terminal's speed takes its place.
    void setHostBaud(int baud) { hostBaud_ = baud; }
    // A terminal opens the port at `baud` where the tool left it at its
    // own speed (Options::speedFromPort: what the chip says reaches it only
    // at that speed).
    void listenAt(int baud);
    // UART1's rate as the chip has it set now (from its BRR and clock).
    int chipBaud();
    // Damages one byte of what the chip sends from now on (its number
    // counted from this call); what chipSent() records is what the host
    // receives.
    void armChipFault(LineFault fault);

    const std::vector<ChipByte>& chipSent() const { return sent_; }
    // How many of them reached a host at `baud` (0: a host whose rate did
    // not count).
    long chipBytesAt(int baud) const {
        const auto at = bytesAtRate_.find(baud);
        return at == bytesAtRate_.end() ? 0 : at->second;
    }
    std::vector<std::uint8_t> chipSentSince(double at) const;

    double simSeconds() const { return simSeconds_; }
    std::uint32_t pc() const { return pc_; }
    std::uint32_t sp() const { return sp_; }
    int resets() const { return resets_; }
    // Window watchdog resets the firmware asked for (see the traits above).
    int wwdgResets() const { return wwdgResets_; }
    // Bytes the chip received while it sent, which the board handed to the
    // program itself (see the traits above).
    long receivedWhileSending() const { return receivedWhileSending_; }
    // Simulated seconds per wall second so far (at most about 1).
    double simToWall() const;

    std::vector<std::uint8_t> read(std::uint32_t first, std::uint32_t last) { return console_->read(first, last); }
    // One byte, for registers whose dump the simulator spells out bit by
    // bit (the clock's).
    std::uint8_t peek(std::uint32_t address);
    void setByte(std::uint32_t address, std::uint8_t value);
    // Puts `bytes` into the flash from `address` behind the program's back
    // (a test's way to set up a stored program between uploads); the flash
    // observer does not count these writes.
    void loadFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    void stopAt(std::uint32_t address);

    // NRST now, wherever the program is: a reset also ends a flash
    // operation under way, so the observer starts over.
    void resetChip();

    // Every write to program memory that broke a rule of the flash
    // controller since power-up: the program memory not unlocked (PUL);
    // FLASH_CR2 and then its complement FLASH_NCR2 not both written since
    // the last operation; a mode other than word (WPRG) or block (PRG)
    // programming; an operation not aligned to its size (4 or 64 bytes) or
    // its bytes not consecutive; a new operation before the last one had
    // all its bytes; the writing instruction in flash (PC >= 0x8000: the
    // flash cannot be read while it is written); and any write to the
    // bootloader's reset vector at 0x8000..0x8003. Watched: 0x8000..0x9E3F
    // and the last block 0x9FC0..0x9FFF (the entry word's); the rest of the
    // bootloader is compared with its image by the tests.
    const std::vector<FlashViolation>& flashViolations() const { return violations_; }
    // True while an operation has had some but not all of its bytes.
    bool flashOperationPending();
    // Block programming operations (PRG) begun since power-up.
    long blockOperations() { return variable("nb"); }
    // Word programming operations (WPRG) begun since power-up.
    long wordOperations() { return variable("nw"); }

    // Watchdog refreshes since the last resetRefreshWatch(): how many, and
    // the longest time without one (simulated seconds), for the independent
    // (key AA to IWDG_KR) and the window watchdog (a write to WWDG_CR). Gaps
    // are counted in CPU cycles scaled to 16 MHz by the clock at the start
    // of each gap (HSI/8 or HSI): a gap across a clock switch is counted at
    // the earlier clock.
    struct Refreshes {
        long count = 0;
        double longestGap = 0;
    };
    Refreshes iwdgRefreshes() { return refreshes("k"); }
    Refreshes wwdgRefreshes() { return refreshes("w"); }
    void resetRefreshWatch();
    // Where the window watchdog's longest gap ended: the address after the
    // refresh that ended it.
    std::uint32_t longestWwdgGapEnd() { return static_cast<std::uint32_t>(variable("wp")); }
    std::uint32_t longestWwdgGapStart() { return static_cast<std::uint32_t>(variable("ws")); }

    // Writes to FLASH_IAPSR from now on (the simulator keeps PUL set
    // whatever is written, so the lock is seen by who writes): how many,
    // and the address after the last writing instruction.
    void watchIapsrWrites();
    long iapsrWrites() { return variable("iw"); }
    std::uint32_t lastIapsrWriter() { return static_cast<std::uint32_t>(variable("ip")); }

private:
    Refreshes refreshes(const std::string& prefix);
    void watchFlash();
    void watchWatchdogs();
    void afterStop();
    std::uint8_t rawIo(std::uint32_t address);
    void setRawIo(std::uint32_t address, std::uint8_t value);
    long variable(const std::string& name);
    // The name of a simulator variable that reads the byte at `address`.
    std::string byteVariable(std::uint32_t address);
    void service();
    bool receiverOn();
    void readModemLog();
    void onLineChange(bool dtr, bool rts);
    void step();
    bool sameRate(int chip) const;

    TempDir work_;
    std::string port_;
    std::unique_ptr<PublishedTime> time_;
    int master_ = -1;
    int toChip_ = -1;
    int fromChip_ = -1;
    std::unique_ptr<UcsimConsole> console_;
    double poweredAt_ = 0;
    double simSeconds_ = 0;
    std::uint32_t pc_ = 0;
    std::uint32_t sp_ = 0;
    std::vector<ChipByte> sent_;
    std::map<int, long> bytesAtRate_;
    Options options_;
    std::vector<FlashViolation> violations_;

    std::string modemLog_;
    Wiring wiring_;
    long long logOffset_ = 0;
    std::string logRest_;
    bool dtr_ = false;
    bool rts_ = false;
    bool resetPending_ = false;
    std::vector<std::uint8_t> held_;  // host bytes that came after a reset edge, before the reset
    int resets_ = 0;
    int wwdgResets_ = 0;
    long receivedWhileSending_ = 0;
    long operationsEnded_ = 0;
    double eopDue_ = -1;  // simulated seconds; -1: no operation to end
    int hostBaud_ = 0;
    int lastChipBaud_ = 0;  // at the end of the last step: bytes read now left at that rate or at the new one
    std::vector<std::uint32_t> peeked_;
    LineFault chipFault_;
    std::size_t chipBytesSinceArm_ = 0;
    bool chipFaultArmed_ = false;
};

// True when the chip sent uart_hello's line since `since` (simulated
// seconds): the example program runs.
bool saysHello(const SimBoard& board, double since);
