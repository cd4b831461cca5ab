#include "conversation_check.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "console/clock.h"
#include "console/console_output.h"
#include "image/hex_loader.h"
#include "link/board_holds.h"
#include "link/port_instance.h"

namespace {

constexpr std::size_t blockSize = 64;
// The longest any upload of the cases may take, faults and all: every wait
// of the conversation is bounded, and a few handshakes of a few seconds
// each are the most there can be.
constexpr double longestUploadSeconds = 120;

// Bytes of every value, line-control ones included, in an order the seed
// chooses; an INT first and an address inside the program, as a reset
// vector holds them.
std::vector<std::uint8_t> programOf(unsigned blocks, unsigned seed) {
    std::vector<std::uint8_t> bytes(blocks * blockSize);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::uint8_t& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    // The bytes a conversation could take for a command of its own, in the
    // last block: the start command, the command byte, 06 and 15.
    const std::uint8_t commands[] = {0x67, 0x75, 0x06, 0x15, 0x69, 0x73, 0x65};
    std::copy(std::begin(commands), std::end(commands), bytes.end() - static_cast<long>(blockSize) + 8);
    const unsigned entry = 0x8000 + std::min(blocks * 64u - 1, 0x80u);
    bytes[0] = 0x82;
    bytes[1] = 0x00;
    bytes[2] = static_cast<std::uint8_t>(entry >> 8);
    bytes[3] = static_cast<std::uint8_t>(entry & 0xFF);
    return bytes;
}

BoardOptions optionsFor(const ConversationCase& c) {
    BoardOptions o;
    // A damaged line makes the tool say things the board finds wrong: that
    // is the point, not news.
    o.reportViolations = false;
    // A stored program starts a second after a reset, as on a chip.
    o.listenWindowMs = 1000;
    switch (c.board) {
        case BoardKind::unknown: o.unknownBootloader = true; break;
        case BoardKind::version1: o.firmwareVersion = 1; break;
        case BoardKind::version2: o.firmwareVersion = 2; break;
        case BoardKind::version3: o.firmwareVersion = 3; break;
    }
    // The chip's times, as --firmware-timing sets them.
    o.firmwareTiming = true;
    o.ackDelayUs = 6500;
    o.lastAckDelayUs = 12500;
    o.crcUsPerByte = 85;
    if (c.oldProgram) o.storedImage = programOf(2, c.seed + 1000);
    return o;
}

// What the board's flash says it holds.
unsigned boardHoldsNowOnChip(const BootloaderModel& board, const std::vector<std::uint8_t>& program, bool ours,
                             bool hadProgram) {
    const ChipFlash& chip = board.chip();
    // Untouched, a board without a program has none: both are true of it.
    if (!chip.touched()) return hadProgram ? holdsOldProgram : holdsOldProgram | holdsNoProgram;
    const auto blocks = static_cast<std::uint8_t>(program.size() / blockSize);
    const std::size_t from = ours ? 4 : 0;
    const bool bytesMatch = std::equal(program.begin() + static_cast<long>(from), program.end(),
                                       chip.data(static_cast<std::uint16_t>(ChipFlash::base + from)));
    const std::array<std::uint8_t, 4> entry = {program[0], blocks, program[2], program[3]};
    if (bytesMatch && (!ours || chip.entry() == entry)) return holdsNewProgram;
    if (ours && !chip.saneEntry()) return holdsNoProgram;
    return holdsPartial;
}

std::string holdsText(unsigned holds) {
    std::string text;
    const std::pair<unsigned, const char*> names[] = {
        {holdsOldProgram, "old"}, {holdsNoProgram, "none"}, {holdsPartial, "partial"}, {holdsNewProgram, "new"}};
    for (const auto& [bit, name] : names) {
        if ((holds & bit) == 0) continue;
        if (!text.empty()) text += "|";
        text += name;
    }
    return text.empty() ? "nothing" : text;
}

// Console output of the runs goes nowhere.
void quietConsole() {
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    redirectOutputForTest(devNull, false);
}

}  // namespace

const char* boardKindName(BoardKind kind) {
    switch (kind) {
        case BoardKind::unknown: return "unknown";
        case BoardKind::version1: return "version1";
        case BoardKind::version2: return "version2";
        case BoardKind::version3: return "version3";
    }
    return "";
}

ConversationResult runConversation(const ConversationCase& c) {
    quietConsole();
    const std::vector<std::uint8_t> program = programOf(c.blocks, c.seed);
    flashImage.fill(0);
    std::copy(program.begin(), program.end(), flashImage.begin() + applicationStart);
    highestAddress = static_cast<std::uint16_t>(applicationStart + program.size() - 1);
    bytesBelowApplication = 0;
    startStamp = readClock();

    BootloaderModel board(optionsFor(c));
    auto owned = std::make_unique<VirtualLine>(board, c.faults);
    VirtualLine& line = *owned;
    board.restart(line.now());  // power-up
    // The port is open: both lines asserted, as the open leaves them.
    line.setDtr(true);
    line.setRts(true);
    serialPort = std::move(owned);
    useTimeSource(&line);

    UploadSettings settings;
    settings.showBar = false;
    settings.fastLine = c.fastLine;
    ConversationResult result;
    result.outcome = uploadImage(settings);
    result.seconds = line.seconds();
    result.bytesToBoard = line.sentToBoard();
    result.bytesToTool = line.sentToHost();
    // The board goes on: a stage whose host went silent gives up, a stored
    // program starts after its window.
    line.sleepUntil(line.now() + std::chrono::seconds(5));

    const bool ours = c.board != BoardKind::unknown;
    const unsigned actual = boardHoldsNowOnChip(board, program, ours, c.oldProgram);
    const bool done = result.outcome.status == UploadStatus::done;
    const unsigned claimed = done ? holdsNewProgram : result.outcome.holds;
    // A conversation without checks cannot see a byte damaged on its way
    // there, nor a lost byte made up for by a doubled answer: its "done"
    // over such a line is no lie of the tool's. Its failures must still be
    // true.
    const bool unchecked = (c.board == BoardKind::unknown || c.board == BoardKind::version1) &&
                           (line.damagedOnTheWayThere() || !c.faults.empty());
    if (result.seconds > longestUploadSeconds) {
        result.untruth = "the upload took " + std::to_string(result.seconds) + " s";
    } else if ((claimed & actual) == 0 && !(done && unchecked)) {
        result.untruth = std::string(done ? "done" : "failed (status " +
                                                     std::to_string(static_cast<int>(result.outcome.status)) + ")") +
                         ", saying the board holds " + holdsText(claimed) + ", but it holds " + holdsText(actual);
    } else if (done && (c.board == BoardKind::version2 || c.board == BoardKind::version3) &&
               board.runningProgram() != static_cast<std::uint16_t>(program[2] << 8 | program[3])) {
        result.untruth = "done, but the new program does not run";
    }
    useTimeSource(nullptr);
    serialPort.reset();
    return result;
}
