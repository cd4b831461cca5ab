#include "firmware/firmware_images.h"

#include <fstream>

namespace firmware {

SparseImage storedApplication(const SparseImage& application) {
    SparseImage stored;
    for (const auto& [address, value] : application) {
        if (address >= applicationFirst + 4) stored[address] = value;
    }
    for (std::uint32_t i = 0; i < 4; ++i) stored[entryWord + i] = application.at(applicationFirst + i);
    return stored;
}

std::vector<std::uint8_t> sentBytes(const SparseImage& application) {
    const std::uint32_t last = application.rbegin()->first;
    std::vector<std::uint8_t> bytes(last - applicationFirst + 1, 0x00);
    for (const auto& [address, value] : application) bytes[address - applicationFirst] = value;
    return bytes;
}

SparseImage filledToTheEnd(const SparseImage& application) {
    SparseImage full = application;
    const std::uint32_t from = application.rbegin()->first + 1;
    for (std::uint32_t a = from; a <= applicationLast; ++a) {
        full[a] = static_cast<std::uint8_t>((a * 167u + (a >> 8)) & 0xFF);
    }
    return full;
}

std::string asText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string writeHex(const std::string& folder, const std::string& name, const SparseImage& image) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << hexText(image);
    return path;
}

}  // namespace firmware
