// The conversation with the target's bootloader that writes the program.
#pragma once

#include <cstdint>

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

// Restarts the target, performs the handshake, sends the application area in
// 64-byte blocks with one awaited answer each, reports and restarts the target
// into the new program. Stops at the first failure and says which.
UploadOutcome uploadImage(bool showBar);
