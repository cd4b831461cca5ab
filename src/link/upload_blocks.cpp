// The block phase: each block goes out in the conversation's form and its
// answer is taken by the conversation's rules.
#include <algorithm>
#include <array>
#include <string>

#include "console/console_output.h"
#include "console/progress_bar.h"
#include "image/hex_loader.h"
#include "link/bootloader_commands.h"
#include "link/port_instance.h"
#include "link/upload_run.h"

namespace {

enum class Answer {
    acknowledged,
    sendAgain,           // the board's check failed: this block once more
    sendAgainUncounted,  // the block went out without its check bytes
};

// One byte more has left the port: the bar follows it. The bar's output may
// fail; the board comes first, the failure is reported at the end.
void countSent(UploadRun& run) {
    ++run.sent;
    if (!run.settings.showBar) return;
    updateBar(static_cast<std::uint16_t>(run.byteCount), run.sent, '#', run.barWidth, startStamp);
    writeText("\r");
}

bool answeredEarly(UploadRun& run, unsigned block) {
    std::vector<std::uint8_t> got;
    serialPort->takeWaiting(got);
    run.outcome.block = block;
    run.stream.insert(run.stream.end(), got.begin(), got.end());
    run.damagedAnswer();
    run.outcome.damaged = got;
    return false;
}

bool sendBlock(UploadRun& run, unsigned block, const std::uint8_t* bytes, bool firstSend) {
    const BlockForm form = run.conversation->blocks;
    bool sent = true;
    if (form == BlockForm::byteByByte) {
        // From its first byte on, a board that writes what it gets may have
        // changed its flash.
        if (block == 1 && !run.decided) mayHaveWritten();
        for (unsigned i = 0; i < blockSize && sent; ++i) {
            // A bootloader answers a block once it has all of it: a byte
            // before then means it counts other bytes than were sent (one
            // lost or doubled on the line, a head byte taken for another)
            // and takes the block for something else.
            if (i > 0 && serialPort->bytesWaiting() > 0) return answeredEarly(run, block);
            sent = serialPort->sendByte(bytes[i]) && serialPort->waitUntilSent();
            if (sent && firstSend) countSent(run);
        }
        return sent || run.stop(UploadStatus::adapterStuck);
    }
    std::array<std::uint8_t, blockSize + checkSize> out{};
    std::copy(bytes, bytes + blockSize, out.begin());
    std::size_t size = blockSize;
    if (form == BlockForm::wholeWithCheck) {
        const std::uint16_t crc = blockCheck(bytes, block, run.blockCount);
        out[blockSize] = static_cast<std::uint8_t>(crc & 0xFF);
        out[blockSize + 1] = static_cast<std::uint8_t>(crc >> 8);
        size += checkSize;
    } else {
        mayHaveWritten();
    }
    if (!serialPort->sendBytes(out.data(), size) || !serialPort->waitUntilSent()) {
        return run.stop(UploadStatus::adapterStuck);
    }
    // The bar sees the same 64 calls as byte by byte, once the block has left.
    for (unsigned i = 0; i < blockSize && firstSend; ++i) countSent(run);
    return true;
}

// What came back is the block itself: a jumper from TX to RX, or a program
// that echoes.
bool echoOf(const std::vector<std::uint8_t>& got, const std::uint8_t* bytes) {
    const std::size_t n = std::min<std::size_t>(got.size(), blockSize);
    return n > mostBytesOfABootloader && std::equal(got.begin(), got.begin() + static_cast<long>(n), bytes);
}

bool judge(UploadRun& run, std::uint8_t value, Answer& answer) {
    switch (run.conversation->answers) {
        case AnswerRule::anyButResend:
            if (value != resendByte) {
                answer = Answer::acknowledged;
                return true;
            }
            break;
        case AnswerRule::acknowledgeOrResend:
            if (value == resendByte) {
                answer = Answer::sendAgain;
                return true;
            }
            [[fallthrough]];
        case AnswerRule::acknowledgeOnly:
            if (value == acknowledgeByte) {
                answer = Answer::acknowledged;
                return true;
            }
            break;
    }
    run.outcome.answer = value;
    return run.stop(UploadStatus::refused);
}

// The length of our signature at the start of `stream`: 0 while its
// version has not come, npos when the stream is no signature of ours.
std::size_t signatureLength(const std::vector<std::uint8_t>& stream) {
    const SignatureRead read = readSignature(std::vector<std::uint8_t>(
        stream.begin(), stream.begin() + static_cast<long>(std::min(stream.size(), signatureBytes.size() + 1))));
    if (read.kind == SignatureRead::Kind::damaged || read.kind == SignatureRead::Kind::oneByte) {
        return std::string::npos;
    }
    return read.length;
}

// Block 1's answer while the conversation is not yet known. Our signature
// may come now, late: it stands at the start of everything since the block
// count, and its own answer to block 1 follows it.
bool resolveFirstAnswer(UploadRun& run, std::size_t beforeBlock, Answer& answer) {
    if (run.stream.front() != signatureBytes[0]) {
        // What else comes is looked at before the answer counts: a letter of
        // our signature behind it means one of ours took bytes of the block
        // for a handshake (its signature perhaps damaged on the way), and
        // nothing of it can be trusted. Another bootloader's answer may be
        // several bytes, but not these.
        while (run.stream.size() - beforeBlock < mostBytesOfABootloader && streamGrew(run)) {
        }
        const auto behind = run.stream.begin() + static_cast<long>(beforeBlock) + 1;
        if (std::find_first_of(behind, run.stream.end(), signatureBytes.begin(), signatureBytes.end()) !=
            run.stream.end()) {
            return run.damagedAnswer();
        }
        // Nothing like ours: another bootloader, whose first byte after
        // block 1 answers it.
        run.conversation = &unknownBootloader;
        run.decided = true;
        return judge(run, run.stream[beforeBlock], answer);
    }
    std::size_t length = signatureLength(run.stream);
    while (length != std::string::npos && (length == 0 || run.stream.size() <= length) && streamGrew(run)) {
        length = signatureLength(run.stream);
    }
    if (run.stream.size() == 1) {
        // A lone 0x43 and nothing after it: another bootloader's answer.
        run.conversation = &unknownBootloader;
        run.decided = true;
        return judge(run, run.stream.front(), answer);
    }
    if (length == 0 || length == std::string::npos || run.stream.size() != length + 1) return run.damagedAnswer();
    const SignatureRead signature =
        readSignature(std::vector<std::uint8_t>(run.stream.begin(), run.stream.begin() + static_cast<long>(length)));
    if (signature.kind != SignatureRead::Kind::ours) return run.damagedAnswer();
    if (!takeSignature(run, signature)) return false;
    // A loader that takes its stage first read block 1 as the stage: begin
    // again, now that it is known.
    if (run.conversation->flow == Flow::stage) return run.damagedAnswer();
    const std::uint8_t value = run.stream[length];
    switch (run.conversation->blocks) {
        case BlockForm::whole:
            // Version 1 took block 1 as it came.
            return judge(run, value, answer);
        case BlockForm::wholeWithCheck:
            // Block 1 went out without its check bytes: a version-2 board
            // asks for it again once the line has been quiet, and has written
            // nothing.
            if (value != resendByte) {
                run.outcome.answer = value;
                return run.stop(UploadStatus::refused);
            }
            answer = Answer::sendAgainUncounted;
            return true;
        case BlockForm::byteByByte:
            break;
    }
    return run.damagedAnswer();
}

bool takeAnswer(UploadRun& run, const std::uint8_t* bytes, int discarded, Answer& answer) {
    if (!awaitAnswer(run, UploadStatus::notAcknowledged)) {
        // Nothing after the block count and nothing for block 1: a bootloader
        // that lost a head byte on the way refused the handshake and listens
        // again. A new one may come through.
        if (!run.decided && run.outcome.status == UploadStatus::notAcknowledged) run.startOver = true;
        return false;
    }
    if (run.decided && run.conversation->answers != AnswerRule::anyButResend) {
        // Ours: only the answer is taken; what follows the last block's (the
        // CRC of the flash) stays for its reader.
        if (static_cast<std::size_t>(serialPort->bytesWaiting() + discarded) > mostBytesOfABootloader) {
            return run.stop(UploadStatus::talking);
        }
        return judge(run, *serialPort->receiveByte(0), answer);
    }
    std::vector<std::uint8_t> got;
    serialPort->takeWaiting(got);
    if (got.empty()) return run.stop(UploadStatus::lineLost);
    if (echoOf(got, bytes)) return run.stop(UploadStatus::echo);
    if (got.size() + static_cast<std::size_t>(discarded) > mostBytesOfABootloader) {
        return run.stop(UploadStatus::talking);
    }
    if (run.decided) return judge(run, got.front(), answer);
    const std::size_t beforeBlock = run.stream.size();
    run.stream.insert(run.stream.end(), got.begin(), got.end());
    return resolveFirstAnswer(run, beforeBlock, answer);
}

// The image's bytes of block `block` (1 is the first).
const std::uint8_t* blockBytes(unsigned block) {
    return flashImage.data() + applicationStart + blockSize * (block - 1);
}

// Blocks `block` to the last hold the same bytes (the last block alone
// always does).
bool sameToTheEnd(const UploadRun& run, unsigned block) {
    const std::uint8_t* first = blockBytes(block);
    for (unsigned later = block + 1; later <= run.blockCount; ++later) {
        if (!std::equal(first, first + blockSize, blockBytes(later))) return false;
    }
    return true;
}

bool sendOneBlock(UploadRun& run, unsigned block) {
    const std::uint8_t* bytes = blockBytes(block);
    // A late or doubled answer to what came before must not stand in for this
    // block's answer. Before block 1 nothing is thrown away: it may be the
    // signature.
    int discarded = block > 1 ? serialPort->discardInput() : 0;
    unsigned sends = 0;
    bool firstSend = true;
    for (;;) {
        if (!sendBlock(run, block, bytes, firstSend)) return false;
        // A board that takes blocks unchecked may hold the whole program
        // once the last one went out, whatever its answer does on the way.
        if (block == run.blockCount && run.conversation->blocks != BlockForm::wholeWithCheck) {
            addBoardHolds(holdsNewProgram);
        }
        firstSend = false;
        ++sends;
        run.outcome.block = block;
        Answer answer = Answer::acknowledged;
        if (!takeAnswer(run, bytes, discarded, answer)) return false;
        if (answer == Answer::acknowledged) return true;
        if (answer == Answer::sendAgainUncounted) {
            sends = 0;
        } else {
            // Version 2's check does not name the block: had the board taken
            // the block and the line turned its 06 into 15, it takes this
            // send for the next block, and may start a program that is not
            // whole. When the blocks from here on are all alike, that shift
            // leaves the whole program in the flash, and a 0x67 among the
            // bytes the board takes for commands stores its entry.
            mayHaveWritten();
            if (sameToTheEnd(run, block)) addBoardHolds(holdsNewProgram);
        }
        if (sends >= run.conversation->sendsPerBlock) {
            run.outcome.sends = sends;
            return run.stop(UploadStatus::checkFailed);
        }
        discarded = serialPort->discardInput();
    }
}

}  // namespace

bool sendBlocks(UploadRun& run) {
    for (unsigned block = 1; block <= run.blockCount; ++block) {
        if (!sendOneBlock(run, block)) return false;
    }
    run.outcome.wholeBlocks = run.conversation->blocks != BlockForm::byteByByte;
    return true;
}
