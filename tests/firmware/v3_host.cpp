#include "firmware/v3_host.h"

#include <algorithm>

#include "firmware/firmware_images.h"
#include "firmware/intel_hex.h"

namespace firmware {

namespace {

constexpr std::uint8_t ack = 0x06;
constexpr std::uint8_t nak = 0x15;
constexpr int fastBaud = 250000;
constexpr int slowBaud = 57600;

void appendCrc(std::vector<std::uint8_t>& bytes, std::size_t from) {
    const std::uint16_t crc = crc16(std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from), bytes.end()));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool checks(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 3 && crc16(bytes) == 0;
}

}  // namespace

std::vector<std::uint8_t> v3Frame(std::uint8_t first, const std::vector<std::uint8_t>& arguments) {
    std::vector<std::uint8_t> frame = {first};
    frame.insert(frame.end(), arguments.begin(), arguments.end());
    appendCrc(frame, 0);
    return frame;
}

std::vector<std::uint8_t> v3Block(const std::vector<std::uint8_t>& image, std::size_t k) {
    std::vector<std::uint8_t> data(64, 0x00);
    for (std::size_t i = 0; i < 64 && 64 * k + i < image.size(); ++i) data[i] = image[64 * k + i];
    return v3Frame(static_cast<std::uint8_t>(0x80 + k), data);
}

std::uint16_t v3BlockCrc(const std::vector<std::uint8_t>& image, std::size_t k) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = k == 0 ? 4 : 0; i < 64; ++i) data.push_back(64 * k + i < image.size() ? image[64 * k + i] : 0x00);
    return crc16(data);
}

std::vector<std::uint8_t> stageBytes() {
    const SparseImage stage = readHexFile(STAGE_IMAGE).bytes;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t a = 0x0100; stage.count(a) != 0; ++a) bytes.push_back(stage.at(a));
    return bytes;
}

std::vector<std::uint8_t> stageMessage(const std::vector<std::uint8_t>& stage) {
    std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(stage.size() & 0xFF),
                                         static_cast<std::uint8_t>(stage.size() >> 8)};
    message.insert(message.end(), stage.begin(), stage.end());
    appendCrc(message, 2);
    return message;
}

V3Host::V3Host(SimBoard& board, std::vector<std::uint8_t> image, std::size_t blocks, V3Options options)
    : board_(board), image_(std::move(image)), blocks_(blocks), options_(options) {
    image_.resize(64 * blocks_, 0x00);
    cursor_ = board_.chipSent().size();
}

void V3Host::armFault(V3Fault fault) {
    fault_ = fault;
    faultArmed_ = false;  // counting starts with the stage's first frame
}

void V3Host::send(std::vector<std::uint8_t> bytes) {
    if (board_.simSeconds() >= deadline) return;
    if (faultArmed_ && fault_.toBoard && fault_.kind != LineFault::None) {
        std::vector<std::uint8_t> damaged;
        for (const std::uint8_t b : bytes) {
            if (sentToBoard_++ != fault_.index) {
                damaged.push_back(b);
                continue;
            }
            if (fault_.kind == LineFault::Flipped) damaged.push_back(static_cast<std::uint8_t>(b ^ 0x10));
            if (fault_.kind == LineFault::Doubled) {
                damaged.push_back(b);
                damaged.push_back(b);
            }
        }
        bytes = damaged;
    }
    if (!bytes.empty()) board_.hostSends(bytes);
}

std::vector<std::uint8_t> V3Host::receive(std::size_t count, double bound) {
    const double until = std::min(board_.simSeconds() + bound, deadline);
    board_.runUntil([&] { return board_.chipSent().size() >= cursor_ + count || board_.simSeconds() >= until; },
                    30 + 40 * bound);
    std::vector<std::uint8_t> got;
    const std::vector<ChipByte>& sent = board_.chipSent();
    while (cursor_ < sent.size() && got.size() < count) got.push_back(sent[cursor_++].value);
    return got;
}

void V3Host::takeAll() {
    cursor_ = board_.chipSent().size();
}

void V3Host::quiet(double seconds) {
    const double until = std::min(board_.simSeconds() + seconds, deadline);
    board_.runUntil([&] { return board_.simSeconds() >= until; }, 30 + 40 * seconds);
    takeAll();
}

void V3Host::setBaud(int baud) {
    baud_ = baud;
    board_.setHostBaud(baud);
}

bool V3Host::handshake() {
    takeAll();
    send({0x75});
    if (receive(1, 0.1) != std::vector<std::uint8_t>{ack}) return false;
    send({image_[0], image_[1], image_[2], image_[3], static_cast<std::uint8_t>(blocks_)});
    std::vector<std::uint8_t> expected = signatureV3;
    expected.push_back(ack);
    return receive(6, 0.1) == expected;
}

bool V3Host::loadStage() {
    const std::vector<std::uint8_t> message = stageMessage(stageBytes());
    for (int send = 0; send < 3 && board_.simSeconds() < deadline; ++send) {
        board_.hostSends(message);
        // 191 us a byte at 57600 baud, then 100 ms of quiet before a 15.
        const std::vector<std::uint8_t> answer = receive(1, static_cast<double>(message.size()) * 11 / 57600 + stageBound);
        if (answer == std::vector<std::uint8_t>{ack}) {
            faultArmed_ = true;
            sentToBoard_ = 0;
            board_.armChipFault(fault_.toBoard ? LineFault{} : LineFault{fault_.kind, fault_.index});
            return true;
        }
        log_ += "stage answered " + std::to_string(answer.empty() ? -1 : answer[0]) + "\n";
    }
    return false;
}

// A command with a long answer of `payload` bytes after its letter, sent
// until its answer checks (`sends` at most); the payload, or nothing.
std::optional<std::vector<std::uint8_t>> V3Host::command(std::uint8_t letter, const std::vector<std::uint8_t>& args,
                                                         std::size_t payload, int sends) {
    for (int attempt = 0; attempt < sends; ++attempt) {
        send(v3Frame(letter, args));
        std::vector<std::uint8_t> answer = receive(payload + 3, answerBound + static_cast<double>(payload) * 11 / slowBaud);
        if (answer.size() == payload + 3 && answer[0] == letter && checks(answer)) {
            // A byte doubled after a good answer is left to the next read.
            return std::vector<std::uint8_t>(answer.begin() + 1, answer.end() - 2);
        }
        log_ += "answer to " + std::to_string(letter) + " did not check\n";
        quiet(0.05);
    }
    return std::nullopt;
}

// A command with a short answer: true on `06 x ~x`; false when four sends
// did not bring it.
bool V3Host::shortCommand(std::uint8_t letter, const std::vector<std::uint8_t>& args) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        send(v3Frame(letter, args));
        const std::vector<std::uint8_t> answer = receive(3, answerBound);
        const std::vector<std::uint8_t> yes = {ack, letter, static_cast<std::uint8_t>(~letter)};
        if (answer == yes) return true;
        // `15 73 8C` says "no sane entry" and "your frame did not check"
        // alike; after `06 67 98` the entry is sane, so it is sent again.
        log_ += "short answer to " + std::to_string(letter) + " not 06\n";
        quiet(0.05);
    }
    return false;
}

bool V3Host::ping(int sends) {
    const std::optional<std::vector<std::uint8_t>> hello = command(0x70, {}, 6, sends);
    if (!hello || (*hello)[0] != 1) return false;
    window_ = (*hello)[1];
    entry_.assign(hello->begin() + 2, hello->end());
    return window_ >= 2;
}

bool V3Host::rate() {
    send(v3Frame(0x72, {0x01}));
    const std::vector<std::uint8_t> answer = receive(3, answerBound);
    if (answer == std::vector<std::uint8_t>{ack, 0x72, 0x8D}) {
        setBaud(fastBaud);
        if (ping(1)) return true;
    }
    // No answer, or no ping at the new rate: back to 57600, quiet for
    // 400 ms (by then the stage is back too), and a ping there.
    log_ += "rate switch failed; back to 57600\n";
    setBaud(slowBaud);
    quiet(0.4);
    return ping();
}

bool V3Host::crcs() {
    const std::optional<std::vector<std::uint8_t>> got =
        command(0x68, {0x00, static_cast<std::uint8_t>(blocks_)}, 2 * blocks_);
    if (!got) return false;
    differing_.clear();
    for (std::size_t k = 0; k < blocks_; ++k) {
        const std::uint16_t crc = static_cast<std::uint16_t>((*got)[2 * k] | (*got)[2 * k + 1] << 8);
        if (crc != v3BlockCrc(image_, k)) differing_.push_back(k);
    }
    return true;
}

bool V3Host::erase() {
    return shortCommand(0x65);
}

bool V3Host::blocksOut() {
    std::vector<std::size_t> waiting = differing_;  // not yet answered 06, in order
    std::size_t sent = 0;                           // of `waiting`, sent since the last resend
    int rounds = 0;
    std::vector<std::uint8_t> pending;              // answer bytes not yet understood
    while (!waiting.empty()) {
        while (sent < waiting.size() && sent < static_cast<std::size_t>(std::min(window_, ahead))) {
            send(v3Block(image_, waiting[sent++]));
            ++blockSends_;
        }
        // Block 0 is 15 words: the simulated flash, which never signals
        // their end, holds each for the stage's full bound of 10.2 ms.
        const std::vector<std::uint8_t> got = receive(1, answerBound + 0.16);
        if (got.empty()) {
            // Nothing for a while: whatever has not had its 06 goes again.
            if (++rounds > 6 + 2 * static_cast<int>(differing_.size())) return false;
            log_ += "blocks: no answer, sending again\n";
            pending.clear();
            sent = 0;
            continue;
        }
        pending.insert(pending.end(), got.begin(), got.end());
        // A short answer is 06|15, x, ~x; bytes that do not start one are
        // dropped one at a time.
        while (pending.size() >= 3) {
            const bool shaped = (pending[0] == ack || pending[0] == nak) && pending[2] == static_cast<std::uint8_t>(~pending[1]);
            if (!shaped) {
                pending.erase(pending.begin());
                continue;
            }
            const std::uint8_t what = pending[0];
            const std::uint8_t x = pending[1];
            pending.erase(pending.begin(), pending.begin() + 3);
            // A block is named by its frame byte, 80+k.
            const auto it = std::find(waiting.begin(), waiting.end(), static_cast<std::size_t>(x) - 0x80);
            if (what == ack && it != waiting.end()) {
                if (static_cast<std::size_t>(it - waiting.begin()) < sent) --sent;
                waiting.erase(it);
            } else if (what == nak) {
                if (++rounds > 6 + 2 * static_cast<int>(differing_.size())) return false;
                log_ += "blocks: 15 " + std::to_string(x) + ", sending again (" + std::to_string(waiting.size()) + " left)\n";
                quiet(0.03);
                pending.clear();
                sent = 0;
                break;
            }
        }
    }
    return true;
}

bool V3Host::area() {
    const std::optional<std::vector<std::uint8_t>> got = command(0x63, {}, 2);
    if (!got) return false;
    const std::uint16_t crc = static_cast<std::uint16_t>((*got)[0] | (*got)[1] << 8);
    return crc == areaCrc(image_, blocks_);
}

bool V3Host::store() {
    return shortCommand(0x67);
}

bool V3Host::start() {
    return shortCommand(0x73);
}

V3Outcome V3Host::upload() {
    if (!handshake() || !loadStage() || !ping()) return V3Outcome::GaveUp;
    if (options_.rateSwitch && !rate()) return V3Outcome::GaveUp;
    if (!crcs()) return V3Outcome::GaveUp;
    const bool changed = !differing_.empty();
    if (changed && (!erase() || !blocksOut())) return V3Outcome::GaveUp;
    if (!area() || !store() || !start()) return V3Outcome::GaveUp;
    return changed ? V3Outcome::Started : V3Outcome::Unchanged;
}

}  // namespace firmware
