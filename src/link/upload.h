// The conversation with the target's bootloader that writes the program.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// How an upload ended.
enum class UploadStatus {
    done,                // written, and the target restarted into it
    noAnswer,            // no answer to the command byte
    notAcknowledged,     // no answer after a block (block, blockCount)
    targetKeepsSending,  // the target talked without a break after the reset
    lineLost,            // the device went away
    adapterStuck,        // the adapter would not send what it was given
    outputFailed,        // standard output could not be written (errnum)
};

struct UploadOutcome {
    UploadStatus status = UploadStatus::done;
    unsigned block = 0;
    unsigned blockCount = 0;
    int errnum = 0;
    bool barLineOpen = false;  // the bar's line still wants its line end
    bool wholeBlocks = false;  // the target took each block in one write
};

// What our own bootloader sends after it has accepted the block count: four
// fixed bytes, "CVXB", and its version. Every version takes a block's 64
// bytes back to back, so it gets each block in one write.
inline constexpr std::array<std::uint8_t, 4> firmwareSignature = {0x43, 0x56, 0x58, 0x42};

// True when the bytes the target sent after the block count are our
// firmware's signature with a version byte, and nothing else.
bool isOurFirmware(const std::vector<std::uint8_t>& afterBlockCount);

// Restarts the target, performs the handshake, sends the application area in
// 64-byte blocks with one awaited answer each, reports and restarts the target
// into the new program. Stops at the first failure and says which.
UploadOutcome uploadImage(bool showBar);
