// The conversation with the target's bootloader that writes the program.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "link/line_routines.h"

struct UploadSettings {
    bool showBar = true;
    ResetMode reset = ResetMode::bothLines;
    // Ours from version 3: ask for 250,000 baud once the stage runs (the
    // adapter can run at it).
    bool fastLine = false;
    // The bootloader listens already (it answered identify): no restart.
    bool listening = false;
};

// How an upload ended.
enum class UploadStatus {
    done,                // written, and the target restarted into it
    noAnswer,            // no answer to the command byte
    damagedAnswer,       // what came after the block count was no answer of a bootloader, three times
    lateAnswer,          // the button's answer came after a later command byte
    echo,                // the port sends back what it receives
    talking,             // a running program answered, not a bootloader
    writeProtected,      // ours: the application area is write-protected
    stageNotTaken,       // ours from version 3: the loader refused the stage three times, or went silent
    stageSilent,         // ours from version 3: the stage stopped answering
    notAcknowledged,     // no answer after a block (block, blockCount)
    refused,             // ours: a block's answer was not ours (block, blockCount, answer)
    checkFailed,         // ours: a block failed its check every time (block, blockCount, sends)
    noVerification,      // ours: no CRC of the flash came after the last block
    flashDiffers,        // ours: the flash's CRC is not the image's
    notStarted,          // ours: the start command was refused or not answered (answer)
    targetKeepsSending,  // the target talked without a break after the reset
    lineLost,            // the device went away
    adapterStuck,        // the adapter would not send what it was given
    outputFailed,        // standard output failed (errnum); the conversation was finished first
};

struct UploadOutcome {
    UploadStatus status = UploadStatus::done;
    unsigned block = 0;
    unsigned blockCount = 0;
    unsigned sends = 0;
    int answer = -1;            // the byte that refused something, -1 when none came
    int errnum = 0;
    bool barLineOpen = false;   // the bar's line still wants its line end
    bool wholeBlocks = false;   // the target took each block in one write
    unsigned verifiedBytes = 0; // read back from the flash and compared, 0 when not
    // Ours from version 3: the blocks that differed and were written (the
    // others held the program already), the line at 250,000 baud, the
    // start confirmed.
    unsigned blocksWritten = 0;
    bool fastLine = false;
    bool startConfirmed = true;
    unsigned holds = 0;         // what the board may hold now (BoardHoldsBits)
    unsigned attempts = 1;      // handshakes made: a damaged answer starts it over
    std::vector<std::uint8_t> damaged;  // the last damaged answer, as it came
};

// Restarts the target, performs the handshake, sends the application area in
// 64-byte blocks with one awaited answer each, reports and starts the new
// program. A damaged answer after the block count starts the handshake over,
// twice at most. Stops at the first other failure of the conversation and
// says which, and what the board may hold then; a failure of standard output
// does not stop it.
UploadOutcome uploadImage(const UploadSettings& settings);

// What ours from version 3 holds, looked at through its stage, nothing
// written: for --verify and --probe.
struct BoardLook {
    std::array<std::uint8_t, 4> entry{};   // the entry word as the flash holds it
    std::vector<std::uint16_t> blockCrcs;  // of the blocks asked for, as the flash holds them
    bool started = false;                  // the stored program was started
};

// For a bootloader of version 3 that listens (settings.listening) or is
// restarted: the handshake with `head` and `blocks`, the stage, its hello,
// the CRCs of `blocks` blocks (of the stored program's when `crcsOfStored`),
// and the start of the stored program, if there is one.
UploadOutcome lookThroughStage(const UploadSettings& settings, const std::array<std::uint8_t, 4>& head,
                               unsigned blocks, bool crcsOfStored, BoardLook& look);
