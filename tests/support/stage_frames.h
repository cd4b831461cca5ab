// The bytes of our bootloader's version 3 as a host sends and expects them:
// the handshake, the stage, the stage's frames and answers.
#pragma once

#include <cstdint>
#include <vector>

#include "link/crc16.h"

using Bytes = std::vector<std::uint8_t>;

inline Bytes withCrc(Bytes bytes) {
    const std::uint16_t crc = crc16Update(crc16Start, bytes.data(), bytes.size());
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The four head bytes of `image` and the block count.
inline Bytes handshakeOf(const Bytes& image) {
    return {image[0], image[1], image[2], image[3], static_cast<std::uint8_t>(image.size() / 64)};
}

// The stage as the host sends it: its length (low first), its bytes, their CRC.
inline Bytes stageOf(const Bytes& code) {
    const auto length = code.size();
    return Bytes{static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8)} + withCrc(code);
}

inline Bytes frame(std::uint8_t first, Bytes arguments = {}) {
    return withCrc(Bytes{first} + arguments);
}

inline Bytes blockFrame(const Bytes& image, unsigned k) {
    return frame(static_cast<std::uint8_t>(0x80 + k), Bytes(image.begin() + 64 * k, image.begin() + 64 * (k + 1)));
}

inline Bytes shortAnswer(std::uint8_t code, std::uint8_t x) {
    return {code, x, static_cast<std::uint8_t>(~x)};
}

inline Bytes doneFor(std::uint8_t x) { return shortAnswer(0x06, x); }
inline Bytes againFor(std::uint8_t x) { return shortAnswer(0x15, x); }

inline const Bytes signatureV3 = {0x43, 0x56, 0x58, 0x42, 0x03};

// The CRC-16 of `size` bytes at `data`, low byte first.
inline Bytes crcBytes(const std::uint8_t* data, std::size_t size, std::uint16_t start = crc16Start) {
    const std::uint16_t crc = crc16Update(start, data, size);
    return {static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)};
}

// The area's CRC as `63` reports it for `image`: the entry h0 n h2 h3, then
// the image from its fifth byte.
inline Bytes areaCrcOf(const Bytes& image) {
    const Bytes entry = {image[0], static_cast<std::uint8_t>(image.size() / 64), image[2], image[3]};
    const std::uint16_t start = crc16Update(crc16Start, entry.data(), entry.size());
    return crcBytes(image.data() + 4, image.size() - 4, start);
}

// A program of `blocks` blocks that starts with INT at 0x8080 (inside its
// first two blocks), the rest a pattern that differs with `seed`.
inline Bytes programImage(unsigned blocks, unsigned seed = 0) {
    Bytes image(64 * blocks);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + 1);
    image[0] = 0x82;
    image[1] = 0x00;
    image[2] = 0x80;
    image[3] = blocks > 2 ? 0x80 : 0x10;
    return image;
}
