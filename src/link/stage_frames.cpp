#include "link/stage_frames.h"

#include <algorithm>

#include "link/crc16.h"

namespace stage {

namespace {

constexpr std::uint8_t done = 0x06;
constexpr std::uint8_t again = 0x15;
constexpr std::size_t blockSize = 64;

void appendCrc(std::vector<std::uint8_t>& bytes, std::uint16_t crc) {
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::vector<std::uint8_t> withCrc(std::vector<std::uint8_t> bytes) {
    appendCrc(bytes, crc16Update(crc16Start, bytes.data(), bytes.size()));
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> stageTransfer(const std::vector<std::uint8_t>& stageCode) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(stageCode.size() & 0xFF),
                                       static_cast<std::uint8_t>(stageCode.size() >> 8)};
    bytes.insert(bytes.end(), stageCode.begin(), stageCode.end());
    appendCrc(bytes, crc16Update(crc16Start, stageCode.data(), stageCode.size()));
    return bytes;
}

std::vector<std::uint8_t> commandFrame(std::uint8_t letter, const std::vector<std::uint8_t>& arguments) {
    std::vector<std::uint8_t> bytes = {letter};
    bytes.insert(bytes.end(), arguments.begin(), arguments.end());
    return withCrc(bytes);
}

std::vector<std::uint8_t> blockFrame(const FlashImage& image, unsigned k) {
    const auto* first = image.data() + applicationStart + blockSize * k;
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(firstBlock + k)};
    bytes.insert(bytes.end(), first, first + blockSize);
    return withCrc(bytes);
}

std::uint16_t blockCrc(const FlashImage& image, unsigned k) {
    const std::size_t skip = k == 0 ? 4 : 0;
    return crc16Update(crc16Start, image.data() + applicationStart + blockSize * k + skip, blockSize - skip);
}

std::optional<ShortAnswer> takeShortAnswer(std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i + 3 <= bytes.size(); ++i) {
        const std::uint8_t code = bytes[i];
        if ((code != done && code != again) || bytes[i + 2] != static_cast<std::uint8_t>(~bytes[i + 1])) continue;
        const ShortAnswer answer{code == done, bytes[i + 1]};
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(i + 3));
        return answer;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> takeLongAnswer(std::vector<std::uint8_t>& bytes, std::uint8_t letter,
                                                        std::size_t payloadSize) {
    const std::size_t whole = 1 + payloadSize + 2;
    for (std::size_t i = 0; i + whole <= bytes.size(); ++i) {
        if (bytes[i] != letter) continue;
        const std::uint16_t crc = crc16Update(crc16Start, bytes.data() + i, 1 + payloadSize);
        if (bytes[i + 1 + payloadSize] != (crc & 0xFF) || bytes[i + 2 + payloadSize] != (crc >> 8)) continue;
        std::vector<std::uint8_t> payload(bytes.begin() + static_cast<long>(i + 1),
                                          bytes.begin() + static_cast<long>(i + 1 + payloadSize));
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(i + whole));
        return payload;
    }
    return std::nullopt;
}

Hello readHello(const std::vector<std::uint8_t>& payload) {
    Hello hello;
    if (payload.size() < helloSize) return hello;
    hello.version = payload[0];
    hello.window = payload[1];
    std::copy(payload.begin() + 2, payload.begin() + 6, hello.entry);
    return hello;
}

}  // namespace stage
