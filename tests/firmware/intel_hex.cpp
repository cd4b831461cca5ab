#include "firmware/intel_hex.h"

#include <fstream>
#include <stdexcept>

#include "support/hex_text.h"

namespace {

std::uint8_t byteAt(const std::string& line, std::size_t index) {
    const std::size_t at = 1 + 2 * index;
    if (at + 2 > line.size()) throw std::runtime_error("HEX record too short: " + line);
    return static_cast<std::uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16));
}

}  // namespace

HexContents readHexFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    HexContents contents;
    std::uint32_t base = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] != ':') continue;
        const std::uint8_t count = byteAt(line, 0);
        unsigned sum = 0;
        for (std::size_t i = 0; i < 5u + count; ++i) sum += byteAt(line, i);
        if ((sum & 0xFFu) != 0) throw std::runtime_error("HEX checksum: " + line);
        const std::uint32_t address = static_cast<std::uint32_t>(byteAt(line, 1) << 8 | byteAt(line, 2));
        const std::uint8_t type = byteAt(line, 3);
        if (type == 0x02) base = static_cast<std::uint32_t>(byteAt(line, 4) << 8 | byteAt(line, 5)) << 4;
        if (type == 0x04) base = static_cast<std::uint32_t>(byteAt(line, 4) << 8 | byteAt(line, 5)) << 16;
        if (type != 0x00) continue;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t at = base + address + static_cast<std::uint32_t>(i);
            if (!contents.bytes.emplace(at, byteAt(line, 4 + i)).second) contents.givenTwice.push_back(at);
        }
    }
    return contents;
}

std::string hexText(const SparseImage& image) {
    std::string text;
    auto it = image.begin();
    while (it != image.end()) {
        const std::uint32_t first = it->first;
        std::vector<std::uint8_t> bytes;
        while (it != image.end() && it->first == first + bytes.size() && bytes.size() < 16) {
            bytes.push_back(it->second);
            ++it;
        }
        text += hexRecordLine(static_cast<std::uint16_t>(first), bytes) + "\n";
    }
    return text + ":00000001FF\n";
}
