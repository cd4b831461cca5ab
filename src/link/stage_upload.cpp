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
constexpr int stageAnswerBoundMs = 300;
// The stage gives up after 1 s without a byte, and goes back to 57,600 baud
// after 300 ms without a good frame: the tool never keeps silent that long.
// A frame whose answer has not come is sent again after this much silence (a
// lost answer costs no more); the stage answers a frame it has taken again
// without doing twice what it did.
constexpr int silenceBeforeResendMs = 150;
// No answer at all for this long, with the frames sent again and again: the
// stage is gone. A chip that runs slower than the datasheet's cycle counts
// (or the simulator) still answers within it.
constexpr int stageGoneMs = 4000;
// The stage answers a ping at once; at a speed one side cannot keep, nothing
// comes.
constexpr int rateConfirmMs = 250;
// The stage goes back to 57,600 baud after 300 ms without a good frame.
constexpr int fallbackQuietMs = 400;
// A frame the stage says it could not read (15) is sent this often at most.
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

// Hands the bytes to the driver without waiting until they have left: the
// window bounds what is under way, and a wait per frame would cost an
// adapter's status query or timer tick each (FTDI, CP210x: 4 ms and more).
bool send(StageLink& s, const std::vector<std::uint8_t>& bytes) {
    return serialPort->sendBytes(bytes.data(), bytes.size()) || s.run.stop(UploadStatus::adapterStuck);
}

// What a look at the answers found.
struct Heard {
    bool done = false;      // the whole exchange is over
    bool progress = false;  // something was answered: the stage is there
    bool again = false;     // a 15: the frames are sent again, counted
    bool taken = false;     // a block was taken: the 15s are counted anew
};

enum class Exchange { done, refused, gone, failed };

// Whatever came before is set aside unread, not discarded on the port: the
// answers name what they answer, so nothing old is taken for new, and a
// port on another machine would pay a round trip for every discard.
void forget(StageLink& s) {
    s.in.clear();
    serialPort->takeWaiting(s.in);
    s.in.clear();
}

// One exchange with the stage: `sendAll` sends the frames, `look` reads what
// came. Silence sends them again (the stage is still there, a lost answer
// costs a moment); a 15 sends them again and counts, up to `mostSends` since
// the last block taken (each block may meet the line's damage); no progress
// for stageGoneMs: gone. A failure of the line sets the status.
template <class SendAll, class Look>
Exchange exchange(StageLink& s, SendAll sendAll, Look look, unsigned mostSends = sendsOfAFrame,
                  int silenceMs = silenceBeforeResendMs) {
    forget(s);
    if (!sendAll()) return Exchange::failed;
    unsigned sends = 1;
    LinkClock::time_point gone = linkNow() + std::chrono::milliseconds(s.run.grown(stageGoneMs));
    LinkClock::time_point resend = linkNow() + std::chrono::milliseconds(s.run.grown(silenceMs));
    for (;;) {
        const Heard heard = look(s.in);
        if (heard.done) return Exchange::done;
        if (heard.progress) {
            gone = linkNow() + std::chrono::milliseconds(s.run.grown(stageGoneMs));
            resend = linkNow() + std::chrono::milliseconds(s.run.grown(silenceMs));
        }
        if (heard.taken) sends = 1;
        if (heard.again) {
            if (sends >= mostSends) return Exchange::refused;
            ++sends;
        }
        if (s.in.size() > mostUnreadBytes) {
            s.run.stop(UploadStatus::talking);
            return Exchange::failed;
        }
        if (!heard.again) {
            switch (serialPort->waitForInput(msUntil(std::min(resend, gone)))) {
                case InputWait::ready: serialPort->takeWaiting(s.in); continue;
                case InputWait::lineLost: s.run.stop(UploadStatus::lineLost); return Exchange::failed;
                case InputWait::timedOut: break;
            }
            if (linkNow() >= gone) return Exchange::gone;
        }
        forget(s);
        if (!sendAll()) return Exchange::failed;
        resend = linkNow() + std::chrono::milliseconds(s.run.grown(silenceMs));
    }
}

// Looks for the short answer to `letter`.
Heard shortAnswerTo(std::vector<std::uint8_t>& in, std::uint8_t letter, bool& done) {
    Heard heard;
    while (const auto answer = stage::takeShortAnswer(in)) {
        if (answer->subject != letter) continue;  // a late answer to something earlier
        heard.progress = true;
        heard.done = answer->done;
        heard.again = !answer->done;
        done = answer->done;
        return heard;
    }
    return heard;
}

// A command with a short answer: true on its 06; false with the status set.
// A 15 is sent again, counted: a frame the line damaged looks the same as a
// refusal of the stage's own (an entry that did not read back, no program to
// start), and every command may be sent again without harm.
bool command(StageLink& s, std::uint8_t letter, const std::vector<std::uint8_t>& arguments,
             UploadStatus ifNeverDone) {
    const std::vector<std::uint8_t> frame = stage::commandFrame(letter, arguments);
    bool done = false;
    const Exchange result = exchange(
        s, [&] { return send(s, frame); }, [&](std::vector<std::uint8_t>& in) { return shortAnswerTo(in, letter, done); });
    if (result == Exchange::failed) return false;
    return done || s.run.stop(ifNeverDone);
}

// A command with a long answer: its payload, or nothing with the status set.
std::optional<std::vector<std::uint8_t>> query(StageLink& s, std::uint8_t letter,
                                               const std::vector<std::uint8_t>& arguments, std::size_t payloadSize,
                                               UploadStatus ifSilent, int silenceMs = silenceBeforeResendMs) {
    const std::vector<std::uint8_t> frame = stage::commandFrame(letter, arguments);
    std::optional<std::vector<std::uint8_t>> payload;
    const Exchange result = exchange(
        s, [&] { return send(s, frame); },
        [&](std::vector<std::uint8_t>& in) {
            Heard heard;
            payload = stage::takeLongAnswer(in, letter, payloadSize);
            if (payload) {
                heard.done = true;
                return heard;
            }
            // The stage could not read the frame: 15 and the letter.
            bool ignored = false;
            std::vector<std::uint8_t> copy = in;
            heard = shortAnswerTo(copy, letter, ignored);
            if (heard.progress) in = copy;
            heard.done = false;
            return heard;
        },
        sendsOfAFrame, silenceMs);
    if (result == Exchange::failed) return std::nullopt;
    if (result != Exchange::done) s.run.stop(ifSilent);
    return payload;
}

}  // namespace

bool storedEntrySane(const std::uint8_t entry[4]) {
    const unsigned blocks = entry[1];
    const unsigned address = static_cast<unsigned>(entry[2] << 8 | entry[3]);
    return entry[0] == 0x82 && blocks >= 1 && blocks <= 121 && address >= applicationStart &&
           address < applicationStart + blockSize * blocks;
}

namespace {

// A 15 that is the stage's (a whole short answer, to a transfer it took for
// frames) and not the loader's: the loader's 06 was damaged on the way, and
// the stage runs.
bool stageAnswers(StageLink& s) {
    const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(s.run.grown(20));
    for (;;) {
        std::vector<std::uint8_t> copy = s.in;
        if (const auto answer = stage::takeShortAnswer(copy); answer && !answer->done) return true;
        if (serialPort->waitForInput(msUntil(deadline)) != InputWait::ready) return false;
        serialPort->takeWaiting(s.in);
    }
}

// The stage into RAM: the resident answers 06 and runs it, or 15 and takes
// it again. Without a word, a ping tells whether the stage runs (its 06 was
// lost); if not, the loader's state is unknown and the handshake starts over.
bool sendStage(StageLink& s) {
    const std::span<const std::uint8_t> code = stageCode();
    const std::vector<std::uint8_t> transfer = stage::stageTransfer({code.begin(), code.end()});
    for (unsigned sends = 0; sends < sendsOfAFrame; ++sends) {
        s.in.clear();
        serialPort->discardInput();
        if (!send(s, transfer)) return false;
        const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(s.run.grown(stageAnswerBoundMs));
        std::uint8_t answer = 0;
        while (answer == 0) {
            const auto at = std::find_if(s.in.begin(), s.in.end(),
                                         [](std::uint8_t b) { return b == acknowledge || b == sendAgain; });
            if (at != s.in.end()) {
                answer = *at;
                break;
            }
            const InputWait wait = serialPort->waitForInput(msUntil(deadline));
            if (wait == InputWait::lineLost) return s.run.stop(UploadStatus::lineLost);
            if (wait == InputWait::timedOut) break;
            serialPort->takeWaiting(s.in);
        }
        if (answer == acknowledge) return true;
        if (answer == sendAgain && stageAnswers(s)) return true;
        if (answer == sendAgain) continue;
        // Silence. Had the stage started, it answers a ping at once.
        s.in.clear();
        if (!send(s, stage::commandFrame(stage::ping))) return false;
        const LinkClock::time_point pinged = linkNow() + std::chrono::milliseconds(s.run.grown(rateConfirmMs));
        for (;;) {
            if (stage::takeLongAnswer(s.in, stage::ping, stage::helloSize)) return true;
            const InputWait wait = serialPort->waitForInput(msUntil(pinged));
            if (wait == InputWait::lineLost) return s.run.stop(UploadStatus::lineLost);
            if (wait == InputWait::timedOut) break;
            serialPort->takeWaiting(s.in);
        }
        s.run.startOver = true;
        return s.run.stop(UploadStatus::stageNotTaken);
    }
    return s.run.stop(UploadStatus::stageNotTaken);
}

bool greet(StageLink& s) {
    const auto payload = query(s, stage::ping, {}, stage::helloSize, UploadStatus::stageSilent);
    if (!payload) return false;
    s.hello = stage::readHello(*payload);
    s.window = std::clamp<unsigned>(s.hello.window, 1, 16);
    return true;
}

// A command sent once, its 06 waited for: true on it.
bool commandOnce(StageLink& s, std::uint8_t letter, const std::vector<std::uint8_t>& arguments) {
    forget(s);
    if (!send(s, stage::commandFrame(letter, arguments))) return false;
    const LinkClock::time_point deadline = linkNow() + std::chrono::milliseconds(s.run.grown(silenceBeforeResendMs));
    for (;;) {
        bool done = false;
        if (shortAnswerTo(s.in, letter, done).progress) return done || s.run.stop(UploadStatus::stageSilent);
        const InputWait wait = serialPort->waitForInput(msUntil(deadline));
        if (wait == InputWait::lineLost) return s.run.stop(UploadStatus::lineLost);
        if (wait == InputWait::timedOut) return s.run.stop(UploadStatus::stageSilent);
        serialPort->takeWaiting(s.in);
    }
}

// 250,000 baud where both sides can, confirmed by a ping at that speed; when
// either side misses it, both go back to 57,600 and the upload goes on.
bool switchRate(StageLink& s) {
    // Sent once: had the stage switched and its answer been lost, a second
    // one at the old speed would only be noise to it.
    if (!commandOnce(s, stage::rate, {stage::rate250000})) {
        if (s.run.outcome.status != UploadStatus::stageSilent) return false;
        // No word on the switch: the stage may run at either speed; it comes
        // back to 57,600 on its own.
        s.run.outcome.status = UploadStatus::done;
        pauseMs(fallbackQuietMs);
        return greet(s);
    }
    // The stage switched once its answer had left; so did the ping frame
    // the tool sent before it, long since.
    if (!serialPort->waitUntilSent()) return s.run.stop(UploadStatus::adapterStuck);
    if (serialPort->setSpeed(stage::fastBaud)) {
        const auto confirmed = query(s, stage::ping, {}, stage::helloSize, UploadStatus::stageSilent, rateConfirmMs);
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
    const auto payload =
        query(s, stage::blockCrcs, {0, static_cast<std::uint8_t>(n)}, 2 * std::size_t{n}, UploadStatus::stageSilent);
    if (!payload) return std::nullopt;
    std::vector<unsigned> differ;
    for (unsigned k = 0; k < n; ++k) {
        const auto held = static_cast<std::uint16_t>((*payload)[2 * k] | (*payload)[2 * k + 1] << 8);
        if (held != stage::blockCrc(flashImage, k)) differ.push_back(k);
    }
    return differ;
}

// The blocks, up to a window ahead of the last one taken. Silence sends
// again every block not yet taken; so does a 15, counted: a block the stage
// could not read three times ends the upload.
bool sendBlocks(StageLink& s, const std::vector<unsigned>& blocks, bool countOnTheBar) {
    std::deque<unsigned> pending;
    std::size_t next = 0;
    // Fills the window; `again`: first the blocks not yet taken.
    auto sendAll = [&](bool again) {
        if (again) {
            for (const unsigned block : pending) {
                if (!send(s, stage::blockFrame(flashImage, block))) return false;
            }
        }
        while (next < blocks.size() && pending.size() < s.window) {
            if (!send(s, stage::blockFrame(flashImage, blocks[next]))) return false;
            pending.push_back(blocks[next]);
            s.run.outcome.block = blocks[next] + 1;
            ++next;
        }
        return true;
    };
    bool first = true;
    const Exchange result = exchange(
        s,
        [&] {
            const bool again = !first;
            first = false;
            return sendAll(again);
        },
        [&](std::vector<std::uint8_t>& in) {
            Heard heard;
            while (const auto answer = stage::takeShortAnswer(in)) {
                if (!answer->done) {
                    heard.again = true;
                    break;
                }
                const auto taken = std::find_if(pending.begin(), pending.end(), [&](unsigned block) {
                    return stage::firstBlock + block == answer->subject;
                });
                if (taken == pending.end()) continue;  // an answer again to a block sent again
                pending.erase(taken);
                if (countOnTheBar) countBlock(s.run);
                heard.progress = true;
                heard.taken = true;
            }
            // The window moved on: more blocks go out.
            if (heard.progress && !heard.again && !sendAll(false)) return heard;
            heard.done = pending.empty() && next == blocks.size();
            return heard;
        });
    switch (result) {
        case Exchange::done: return true;
        case Exchange::failed: return false;
        case Exchange::refused:
            s.run.outcome.block = pending.empty() ? 0 : pending.front() + 1;
            s.run.outcome.sends = sendsOfAFrame;
            return s.run.stop(UploadStatus::checkFailed);
        case Exchange::gone:
            s.run.outcome.block = pending.empty() ? 0 : pending.front() + 1;
            return s.run.stop(UploadStatus::notAcknowledged);
    }
    return false;
}

bool areaMatches(StageLink& s, bool& matches) {
    const auto payload = query(s, stage::areaCrc, {}, 2, UploadStatus::noVerification);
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
        if (!command(s, stage::eraseEntry, {}, UploadStatus::stageSilent)) return false;
        setBoardHolds(holdsNoProgram);
        if (!sendBlocks(s, *differ, true)) return false;
    }
    bool matches = false;
    if (!areaMatches(s, matches)) return false;
    if (matches) return true;
    const auto stillDiffer = blocksThatDiffer(s);
    if (!stillDiffer) return false;
    addBoardHolds(holdsNoProgram);
    if (!command(s, stage::eraseEntry, {}, UploadStatus::stageSilent)) return false;
    setBoardHolds(holdsNoProgram);
    if (!sendBlocks(s, *stillDiffer, false)) return false;
    if (!areaMatches(s, matches)) return false;
    if (matches) return true;
    // Every block as the image has it, and still the area's CRC differs: the
    // entry is not the one sent, a head byte was damaged on its way. A new
    // handshake sends it again.
    if (stillDiffer->empty()) s.run.startOver = true;
    return s.run.stop(UploadStatus::flashDiffers);
}

}  // namespace

namespace {
bool uploadThroughStage(UploadRun& run);
}  // namespace

bool stageUpload(UploadRun& run) {
    if (uploadThroughStage(run)) return true;
    // A stage that went silent has restarted the chip, or the line came
    // back only now: a new handshake starts over from the reset.
    if (run.outcome.status == UploadStatus::stageSilent || run.outcome.status == UploadStatus::notAcknowledged) {
        run.startOver = true;
    }
    return false;
}

namespace {

bool uploadThroughStage(UploadRun& run) {
    StageLink s{run, {}, 2, {}};
    if (!sendStage(s)) return false;
    if (!greet(s)) return false;
    // Only version 3's stage greets so (its answer checked): this board
    // never erased anything itself.
    run.versionConfirmed = true;
    setBoardHolds(holdsOldProgram);
    if (run.settings.fastLine && !switchRate(s)) return false;
    if (!writeAndVerify(s)) return false;
    run.outcome.verifiedBytes = static_cast<unsigned>(run.byteCount);
    // The entry, written last: from its answer on the board holds the new
    // program.
    addBoardHolds(holdsNewProgram);
    if (!command(s, stage::storeEntry, {}, UploadStatus::notStarted)) return false;
    setBoardHolds(holdsNewProgram);
    // The program is stored; without the start's answer it still starts,
    // after the stage gives up and the loader's window has passed.
    run.outcome.startConfirmed = command(s, stage::start, {}, UploadStatus::notStarted);
    run.outcome.status = UploadStatus::done;
    return true;
}

}  // namespace

bool stageLook(UploadRun& run, bool crcsOfStored, BoardLook& look) {
    StageLink s{run, {}, 2, {}};
    if (!sendStage(s) || !greet(s)) return false;
    run.startOver = false;
    std::copy(std::begin(s.hello.entry), std::end(s.hello.entry), look.entry.begin());
    unsigned blocks = run.blockCount;
    if (crcsOfStored) blocks = storedEntrySane(s.hello.entry) ? s.hello.entry[1] : 0;
    if (blocks > 0) {
        const auto payload = query(s, stage::blockCrcs, {0, static_cast<std::uint8_t>(blocks)},
                                   2 * std::size_t{blocks}, UploadStatus::stageSilent);
        if (!payload) return false;
        for (unsigned k = 0; k < blocks; ++k) {
            look.blockCrcs.push_back(static_cast<std::uint16_t>((*payload)[2 * k] | (*payload)[2 * k + 1] << 8));
        }
    }
    // The stored program runs again, as after the loader's window; with
    // none the stage answers 15 and gives up after its second of silence.
    look.started = command(s, stage::start, {}, UploadStatus::notStarted);
    run.outcome.status = UploadStatus::done;
    return true;
}
