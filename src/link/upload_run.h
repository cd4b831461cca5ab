// The state of one upload and the small steps its phases share: the
// handshake (upload_handshake.cpp), the blocks (upload_blocks.cpp) and the
// whole (upload.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "link/conversations.h"
#include "link/upload.h"

struct UploadRun {
    UploadSettings settings;
    UploadOutcome outcome;
    int byteCount = 0;
    std::uint8_t blockCount = 0;
    std::uint16_t sent = 0;  // image bytes counted for the bar
    std::uint8_t barWidth = 50;  // cells; fewer on a narrow terminal

    // The conversation, once the board's words decided it; until then each
    // block goes out as to a bootloader the tool does not know.
    const Conversation* conversation = &unknownBootloader;
    bool decided = false;

    std::uint8_t commandAnswer = 0;
    // Every byte from the command's answer (not included) up to the answer
    // to block 1: the signature may be anywhere in it, early or late.
    std::vector<std::uint8_t> stream;

    bool stop(UploadStatus status) {
        outcome.status = status;
        return false;
    }
};

// Bounds of the conversation. A bootloader answers within milliseconds and
// writes a block in about 6 ms; 2 s leaves room for a slow adapter.
inline constexpr int answerBoundMs = 2000;
// A bootloader says little: one answer, a signature of five or six bytes, two
// answers to a block at most. More than this between the command's answer
// and block 1, or within one block's wait, is a program talking.
inline constexpr std::size_t mostBytesOfABootloader = 8;

// Sends one byte and waits until it has left, then pauses.
bool sendAndSettle(UploadRun& run, std::uint8_t value, int pauseAfterMs);
// Waits for the first byte of an answer; `ifSilent` when none comes in time.
bool awaitAnswer(UploadRun& run, UploadStatus ifSilent, int boundMs = answerBoundMs);

// Waits a moment for one more byte of the stream (a signature's rest may
// come in pieces) and adds it and whatever else has come. False when none came.
bool streamGrew(UploadRun& run);

// Restarts the target, performs the handshake up to the receives after the
// block count, and checks that a bootloader, not an echo, answered.
bool handshake(UploadRun& run);

// Everything the board sent before block 1 is looked at: a signature is
// completed if it began, the conversation is chosen if it can be.
bool settleBeforeFirstBlock(UploadRun& run);

// Sends every block and takes its answer by the conversation's rules.
bool sendBlocks(UploadRun& run);
