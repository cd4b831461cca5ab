#include "link/stage_upload.h"

#include <algorithm>
#include <deque>

#include "console/console_output.h"
#include "console/progress_bar.h"
#include "image/hex_loader.h"
#include "link/bootloader_commands.h"
#include "link/port_instance.h"
#include "link/stage_frames.h"
#include "link/stage_image.h"

namespace {

// The resident loader checks the stage as it arrives and answers at once.
constexpr int stageAnswerBoundMs = 1000;
// The stage answers a command within milliseconds at 16 MHz; reading 121
// blocks back for their CRCs takes a few tens. A chip whose cycles count
// longer, or a slow link, has ample room.
constexpr int commandBoundMs = 1000;
// A block is taken once the flash has finished the ones before it: at most
// a window of 6 ms writes, block 0 as 15 words (0.1 s).
constexpr int blockAnswerBoundMs = 2000;
// The stage answers a ping at once; at a speed one side cannot keep, nothing
// comes.
constexpr int rateConfirmMs = 250;
// The stage goes back to 57,600 baud after 300 ms without a good frame.
constexpr int fallbackQuietMs = 400;
// Each frame is sent this often at most.
constexpr unsigned sendsOfAFrame = 3;
// What a program or noise could pile up before the tool gives up reading it.
constexpr std::size_t mostUnreadBytes = 4096;

constexpr std::uint8_t acknowledge = 0x06;
constexpr std::uint8_t sendAgain = 0x15;

struct StageLink {
    UploadRun& run;
    std::vector<std::uint8_t> in;  // received, not yet taken
    unsigned window = 2;
    stage::Hello hello;
};

bool send(StageLink& s, const std::vector<std::uint8_t>& bytes) {
    if (!serialPort->sendBytes(bytes.data(), bytes.size()) || !serialPort->waitUntilSent()) {
        return s.run.stop(UploadStatus::adapterStuck);
    }
    return true;
}

// What a wait for an answer came to.
enum class Wait { found, timedOut, failed };

// Reads until `take` finds its answer in what came, or boundMs (grown for a
// slow way back) pass.
template <class Take>
Wait awaitAnswer(StageLink& s, int boundMs, Take take) {
    const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(s.run.grown(boundMs));
    for (;;) {
        if (take(s.in)) return Wait::found;
        if (s.in.size() > mostUnreadBytes) {
            s.run.stop(UploadStatus::talking);
            return Wait::failed;
        }
        switch (serialPort->waitForInput(msUntil(deadline))) {
            case InputWait::ready: serialPort->takeWaiting(s.in); break;
            case InputWait::lineLost: s.run.stop(UploadStatus::lineLost); return Wait::failed;
            case InputWait::timedOut: return Wait::timedOut;
        }
    }
}

// A command with a short answer: true on its 06; false with the status set.
// A 15, a damaged frame or silence sends it again.
bool command(StageLink& s, std::uint8_t letter, const std::vector<std::uint8_t>& arguments, int boundMs,
             UploadStatus ifNeverDone, unsigned mostSends = sendsOfAFrame) {
    const std::vector<std::uint8_t> frame = stage::commandFrame(letter, arguments);
    for (unsigned sends = 0; sends < mostSends; ++sends) {
        s.in.clear();
        serialPort->discardInput();
        if (!send(s, frame)) return false;
        bool done = false;
        bool answered = false;
        const Wait wait = awaitAnswer(s, boundMs, [&](std::vector<std::uint8_t>& in) {
            while (const auto answer = stage::takeShortAnswer(in)) {
                if (answer->subject != letter) continue;  // a late answer to something earlier
                answered = true;
                done = answer->done;
                return true;
            }
            return false;
        });
        if (wait == Wait::failed) return false;
        if (done) return true;
        // A 15 from the stage itself (the entry did not read back, say) is
        // its word; sending again changes nothing.
        if (answered && (letter == stage::storeEntry || letter == stage::start)) break;
    }
    return s.run.stop(ifNeverDone);
}

// A command with a long answer: its payload, or nothing with the status set.
std::optional<std::vector<std::uint8_t>> query(StageLink& s, std::uint8_t letter,
                                               const std::vector<std::uint8_t>& arguments, std::size_t payloadSize,
                                               int boundMs, UploadStatus ifSilent) {
    const std::vector<std::uint8_t> frame = stage::commandFrame(letter, arguments);
    for (unsigned sends = 0; sends < sendsOfAFrame; ++sends) {
        s.in.clear();
        serialPort->discardInput();
        if (!send(s, frame)) return std::nullopt;
        std::optional<std::vector<std::uint8_t>> payload;
        const Wait wait = awaitAnswer(s, boundMs, [&](std::vector<std::uint8_t>& in) {
            payload = stage::takeLongAnswer(in, letter, payloadSize);
            if (payload) return true;
            // The stage could not read the frame: 15 and the letter.
            std::vector<std::uint8_t> copy = in;
            while (const auto answer = stage::takeShortAnswer(copy)) {
                if (!answer->done) {
                    in = copy;
                    return true;
                }
            }
            return false;
        });
        if (wait == Wait::failed) return std::nullopt;
        if (payload) return payload;
    }
    s.run.stop(ifSilent);
    return std::nullopt;
}

}  // namespace

bool storedEntrySane(const std::uint8_t entry[4]) {
    const unsigned blocks = entry[1];
    const unsigned address = static_cast<unsigned>(entry[2] << 8 | entry[3]);
    return entry[0] == 0x82 && blocks >= 1 && blocks <= 121 && address >= applicationStart &&
           address < applicationStart + blockSize * blocks;
}

namespace {

// The stage into RAM: the resident answers 06 and runs it, or 15.
bool sendStage(StageLink& s) {
    const std::span<const std::uint8_t> code = stageCode();
    const std::vector<std::uint8_t> transfer = stage::stageTransfer({code.begin(), code.end()});
    for (unsigned sends = 0; sends < sendsOfAFrame; ++sends) {
        serialPort->discardInput();
        if (!send(s, transfer)) return false;
        std::uint8_t answer = 0;
        const Wait wait = awaitAnswer(s, stageAnswerBoundMs, [&](std::vector<std::uint8_t>& in) {
            const auto at = std::find_if(in.begin(), in.end(),
                                         [](std::uint8_t b) { return b == acknowledge || b == sendAgain; });
            if (at == in.end()) return false;
            answer = *at;
            in.erase(in.begin(), at + 1);
            return true;
        });
        if (wait == Wait::failed) return false;
        // Silence: the loader no longer waits for a stage.
        if (wait == Wait::timedOut) return s.run.stop(UploadStatus::stageNotTaken);
        if (answer == acknowledge) return true;
    }
    return s.run.stop(UploadStatus::stageNotTaken);
}

bool greet(StageLink& s) {
    const auto payload = query(s, stage::ping, {}, stage::helloSize, commandBoundMs, UploadStatus::stageSilent);
    if (!payload) return false;
    s.hello = stage::readHello(*payload);
    s.window = std::clamp<unsigned>(s.hello.window, 1, 16);
    return true;
}

// 250,000 baud where both sides can, confirmed by a ping at that speed; when
// either side misses it, both go back to 57,600 and the upload goes on.
bool switchRate(StageLink& s) {
    // Sent once: had the stage switched and its answer been lost, a second
    // one at the old speed would only be noise to it.
    if (!command(s, stage::rate, {stage::rate250000}, commandBoundMs, UploadStatus::stageSilent, 1)) {
        if (s.run.outcome.status != UploadStatus::stageSilent) return false;
        // No word on the switch: the stage may run at either speed; it comes
        // back to 57,600 on its own.
        s.run.outcome.status = UploadStatus::done;
        pauseMs(fallbackQuietMs);
        return greet(s);
    }
    if (serialPort->setSpeed(stage::fastBaud)) {
        const auto confirmed = query(s, stage::ping, {}, stage::helloSize, rateConfirmMs, UploadStatus::stageSilent);
        if (confirmed) {
            s.run.outcome.fastLine = true;
            return true;
        }
        if (s.run.outcome.status != UploadStatus::stageSilent) return false;
        s.run.outcome.status = UploadStatus::done;
    }
    if (!serialPort->setSpeed(stage::baseBaud)) return s.run.stop(UploadStatus::adapterStuck);
    pauseMs(fallbackQuietMs);
    serialPort->discardInput();
    return greet(s);
}

// The bar counts each block once: as unchanged, or when it was taken.
void countBlock(UploadRun& run) {
    for (unsigned i = 0; i < blockSize; ++i) {
        ++run.sent;
        if (run.settings.showBar) {
            updateBar(static_cast<std::uint16_t>(run.byteCount), run.sent, '#', run.barWidth, startStamp);
            writeText("\r");
        }
    }
}

// The blocks whose flash differs from the image.
std::optional<std::vector<unsigned>> blocksThatDiffer(StageLink& s) {
    const unsigned n = s.run.blockCount;
    const auto payload = query(s, stage::blockCrcs, {0, static_cast<std::uint8_t>(n)}, 2 * std::size_t{n},
                               commandBoundMs, UploadStatus::stageSilent);
    if (!payload) return std::nullopt;
    std::vector<unsigned> differ;
    for (unsigned k = 0; k < n; ++k) {
        const auto held = static_cast<std::uint16_t>((*payload)[2 * k] | (*payload)[2 * k + 1] << 8);
        if (held != stage::blockCrc(flashImage, k)) differ.push_back(k);
    }
    return differ;
}

struct InFlight {
    unsigned block;
    unsigned sends;
};

// The blocks, up to a window ahead of the last one taken. A 15, or no
// answer in time, sends again every block not yet taken; a block is sent
// three times at most.
bool sendBlocks(StageLink& s, const std::vector<unsigned>& blocks, bool countOnTheBar) {
    std::deque<InFlight> pending;
    std::size_t next = 0;
    s.in.clear();
    while (next < blocks.size() || !pending.empty()) {
        while (next < blocks.size() && pending.size() < s.window) {
            if (!send(s, stage::blockFrame(flashImage, blocks[next]))) return false;
            pending.push_back({blocks[next], 1});
            s.run.outcome.block = blocks[next] + 1;
            ++next;
        }
        bool resend = false;
        const Wait wait = awaitAnswer(s, blockAnswerBoundMs, [&](std::vector<std::uint8_t>& in) {
            bool progress = false;
            while (const auto answer = stage::takeShortAnswer(in)) {
                if (!answer->done) {
                    resend = true;
                    return true;
                }
                const auto taken = std::find_if(pending.begin(), pending.end(), [&](const InFlight& f) {
                    return stage::firstBlock + f.block == answer->subject;
                });
                if (taken == pending.end()) continue;  // an answer again to a block sent again
                pending.erase(taken);
                if (countOnTheBar) countBlock(s.run);
                progress = true;
            }
            return progress;
        });
        if (wait == Wait::failed) return false;
        if (wait == Wait::found && !resend) continue;
        for (InFlight& f : pending) {
            if (f.sends >= sendsOfAFrame) {
                s.run.outcome.block = f.block + 1;
                s.run.outcome.sends = f.sends;
                return s.run.stop(wait == Wait::timedOut ? UploadStatus::notAcknowledged : UploadStatus::checkFailed);
            }
        }
        // Whatever is still under way would only be thrown away by the stage.
        s.in.clear();
        serialPort->discardInput();
        for (InFlight& f : pending) {
            if (!send(s, stage::blockFrame(flashImage, f.block))) return false;
            ++f.sends;
        }
    }
    return true;
}

bool areaMatches(StageLink& s, bool& matches) {
    const auto payload = query(s, stage::areaCrc, {}, 2, commandBoundMs, UploadStatus::noVerification);
    if (!payload) return false;
    const auto crc = static_cast<std::uint16_t>((*payload)[0] | (*payload)[1] << 8);
    matches = crc == applicationCrc(flashImage, s.run.blockCount);
    return true;
}

// Every block the flash does not hold yet, then the area compared; a block
// the flash did not take (worn out, or noise that passed a check) is sent
// once more.
bool writeAndVerify(StageLink& s) {
    const auto differ = blocksThatDiffer(s);
    if (!differ) return false;
    for (unsigned i = 0; i < s.run.blockCount - differ->size(); ++i) countBlock(s.run);
    s.run.outcome.blocksWritten = static_cast<unsigned>(differ->size());
    if (!differ->empty()) {
        // From the moment the erase may have begun, the old program may be
        // gone; from its answer on, it is.
        addBoardHolds(holdsNoProgram);
        if (!command(s, stage::eraseEntry, {}, commandBoundMs, UploadStatus::stageSilent)) return false;
        setBoardHolds(holdsNoProgram);
        if (!sendBlocks(s, *differ, true)) return false;
    }
    bool matches = false;
    if (!areaMatches(s, matches)) return false;
    if (matches) return true;
    const auto stillDiffer = blocksThatDiffer(s);
    if (!stillDiffer) return false;
    addBoardHolds(holdsNoProgram);
    if (!command(s, stage::eraseEntry, {}, commandBoundMs, UploadStatus::stageSilent)) return false;
    setBoardHolds(holdsNoProgram);
    if (!sendBlocks(s, *stillDiffer, false)) return false;
    if (!areaMatches(s, matches)) return false;
    return matches || s.run.stop(UploadStatus::flashDiffers);
}

}  // namespace

bool stageUpload(UploadRun& run) {
    StageLink s{run, {}, 2, {}};
    if (!sendStage(s)) return false;
    // Only version 3 runs a stage: this board never erased anything itself.
    run.versionConfirmed = true;
    setBoardHolds(holdsOldProgram);
    if (!greet(s)) return false;
    if (run.settings.fastLine && !switchRate(s)) return false;
    if (!writeAndVerify(s)) return false;
    run.outcome.verifiedBytes = static_cast<unsigned>(run.byteCount);
    // The entry, written last: from its answer on the board holds the new
    // program.
    addBoardHolds(holdsNewProgram);
    if (!command(s, stage::storeEntry, {}, commandBoundMs, UploadStatus::notStarted)) return false;
    setBoardHolds(holdsNewProgram);
    // The program is stored; without the start's answer it still starts,
    // after the stage gives up and the loader's window has passed.
    run.outcome.startConfirmed = command(s, stage::start, {}, commandBoundMs, UploadStatus::notStarted);
    run.outcome.status = UploadStatus::done;
    return true;
}

bool stageLook(UploadRun& run, bool crcsOfStored, BoardLook& look) {
    StageLink s{run, {}, 2, {}};
    if (!sendStage(s) || !greet(s)) return false;
    std::copy(std::begin(s.hello.entry), std::end(s.hello.entry), look.entry.begin());
    unsigned blocks = run.blockCount;
    if (crcsOfStored) blocks = storedEntrySane(s.hello.entry) ? s.hello.entry[1] : 0;
    if (blocks > 0) {
        const auto payload = query(s, stage::blockCrcs, {0, static_cast<std::uint8_t>(blocks)},
                                   2 * std::size_t{blocks}, commandBoundMs, UploadStatus::stageSilent);
        if (!payload) return false;
        for (unsigned k = 0; k < blocks; ++k) {
            look.blockCrcs.push_back(static_cast<std::uint16_t>((*payload)[2 * k] | (*payload)[2 * k + 1] << 8));
        }
    }
    // The stored program runs again, as after the loader's window; with
    // none the stage answers 15 and gives up after its second of silence.
    look.started = command(s, stage::start, {}, commandBoundMs, UploadStatus::notStarted, 1);
    run.outcome.status = UploadStatus::done;
    return true;
}
