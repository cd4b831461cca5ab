// The bytes of version 3's stage, as pure functions: the stage as the
// resident loader takes it, the frames the tool sends, and the answers it
// reads back (doc/conversation.md, "Ours, version 3").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/hex_loader.h"

namespace stage {

// The frames' first bytes.
inline constexpr std::uint8_t ping = 0x70;        // 'p': the stage's hello
inline constexpr std::uint8_t rate = 0x72;        // 'r': another line speed
inline constexpr std::uint8_t blockCrcs = 0x68;   // 'h': the CRC of each block as the flash holds it
inline constexpr std::uint8_t eraseEntry = 0x65;  // 'e'
inline constexpr std::uint8_t areaCrc = 0x63;     // 'c'
inline constexpr std::uint8_t storeEntry = 0x67;  // 'g'
inline constexpr std::uint8_t start = 0x73;       // 's'
inline constexpr std::uint8_t firstBlock = 0x80;  // 0x80 + k: block k

inline constexpr std::uint8_t rate250000 = 0x01;
inline constexpr int fastBaud = 250000;
inline constexpr int baseBaud = 57600;

// The most the resident loader takes: RAM from 0x0100 up to its stack.
inline constexpr std::size_t mostStageBytes = 752;

// The stage as the resident takes it: its length (low byte first), its
// bytes, their CRC-16 (low byte first).
std::vector<std::uint8_t> stageTransfer(const std::vector<std::uint8_t>& stageCode);

// A command frame: the letter, its arguments, the CRC-16 of both.
std::vector<std::uint8_t> commandFrame(std::uint8_t letter, const std::vector<std::uint8_t>& arguments = {});

// Block k of the image (from 0x8000 + 64k) as a frame.
std::vector<std::uint8_t> blockFrame(const FlashImage& image, unsigned k);

// The CRC the stage reports for block k as the flash holds it: block 0 over
// its bytes 4..63 (its first four are the chip's own reset vector).
std::uint16_t blockCrc(const FlashImage& image, unsigned k);

// A short answer: 06 x ~x (done) or 15 x ~x (send again).
struct ShortAnswer {
    bool done = false;
    std::uint8_t subject = 0;  // the block's frame byte (0x80 + k) or the command letter
};

// Takes the first short answer out of `bytes`, with whatever stood before it;
// nothing (and `bytes` as it was) while none is whole.
std::optional<ShortAnswer> takeShortAnswer(std::vector<std::uint8_t>& bytes);

// Takes the first long answer to `letter` with `payloadSize` bytes of payload
// out of `bytes` and returns its payload; nothing while none is whole and
// checked.
std::optional<std::vector<std::uint8_t>> takeLongAnswer(std::vector<std::uint8_t>& bytes, std::uint8_t letter,
                                                        std::size_t payloadSize);

// The stage's hello, the answer to a ping.
struct Hello {
    std::uint8_t version = 0;
    std::uint8_t window = 0;       // blocks the tool may have sent without their 06
    std::uint8_t entry[4] = {};    // the entry word as the flash holds it
};
inline constexpr std::size_t helloSize = 6;
Hello readHello(const std::vector<std::uint8_t>& payload);

}  // namespace stage
