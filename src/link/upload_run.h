// The state of one upload and the small steps its phases share: the
// handshake (upload_handshake.cpp), the blocks (upload_blocks.cpp) and the
// whole (upload.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "link/board_holds.h"
#include "link/conversations.h"
#include "link/upload.h"

struct UploadRun {
    UploadSettings settings;
    UploadOutcome outcome;
    int byteCount = 0;
    std::uint8_t blockCount = 0;
    // The head bytes the handshake announces: the image's first four.
    std::array<std::uint8_t, 4> head{};
    std::uint16_t sent = 0;  // image bytes counted for the bar
    std::uint8_t barWidth = 50;  // cells; fewer on a narrow terminal
    bool openingWritten = false;

    // The conversation, once the board's words decided it; until then each
    // block goes out as to a bootloader the tool does not know.
    const Conversation* conversation = &unknownBootloader;
    bool decided = false;
    // A bootloader of ours answered something only its version says: the
    // version in its signature was no damaged byte.
    bool versionConfirmed = false;

    std::uint8_t commandAnswer = 0;
    // How much later than on a local adapter the board's answers may come:
    // the port's round trip, or what the command byte's answer took.
    int lateByMs = 0;
    // Every byte from the command's answer (not included) up to the answer
    // to block 1: our signature, early or late.
    std::vector<std::uint8_t> stream;
    // The answer after the block count was damaged, or came so late that
    // block 1 went out to the wrong conversation: start over.
    bool startOver = false;

    bool stop(UploadStatus status) {
        outcome.status = status;
        return false;
    }
    bool damagedAnswer() {
        outcome.damaged = stream;
        startOver = true;
        return stop(UploadStatus::damagedAnswer);
    }
    // A bound kept at 50 ms or less on a local adapter, grown for a slow way
    // back.
    int grown(int boundMs) const { return boundMs + 2 * lateByMs; }
};

// Bounds of the conversation. A bootloader answers within milliseconds and
// writes a block in about 6 ms; 2 s leaves room for a slow adapter.
inline constexpr int answerBoundMs = 2000;
// A bootloader says little: one answer, a signature of five or six bytes, two
// answers to a block at most. More than this within one block's wait is a
// program talking.
inline constexpr std::size_t mostBytesOfABootloader = 8;

// What the board may hold, as the conversation learns it.
// The board may have erased its old program's entry (a status 06 that may
// be ours, version 2).
inline void mayHaveErased() {
    addBoardHolds(holdsNoProgram);
}
// It surely did: the old program no longer starts (blocks written unchecked
// by an earlier attempt may still be there).
inline void erased() {
    setBoardHolds((boardHolds() & ~unsigned{holdsOldProgram}) | holdsNoProgram);
}
// Blocks went out to a board that writes them as they come, unchecked, and
// may handle its old entry in its own way.
inline void mayHaveWritten() {
    addBoardHolds(holdsNoProgram | holdsPartial);
}

// Sends one byte and waits until it has left, then pauses.
bool sendAndSettle(UploadRun& run, std::uint8_t value, int pauseAfterMs);
// Waits for the first byte of an answer; `ifSilent` when none comes in time.
bool awaitAnswer(UploadRun& run, UploadStatus ifSilent, int boundMs = answerBoundMs);

// Waits a moment for one more byte of the stream (a signature's rest may
// come in pieces) and adds it and whatever else has come. False when none came.
bool streamGrew(UploadRun& run);

// Reads the stream until it is whole or settled: a signature's rest is
// waited for.
SignatureRead settledSignature(UploadRun& run);

// Restarts the target, performs the handshake up to the receives after the
// block count, and checks that a bootloader, not an echo, answered.
bool handshake(UploadRun& run);

// Everything the board sent before block 1 is looked at: a signature is
// completed if it began, the conversation is chosen if it can be.
bool settleBeforeFirstBlock(UploadRun& run);

// What a signature of ours, read whole, decides: the conversation, or the
// board's refusal.
bool takeSignature(UploadRun& run, const SignatureRead& signature);

// Sends every block and takes its answer by the conversation's rules.
bool sendBlocks(UploadRun& run);
