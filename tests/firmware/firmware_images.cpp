#include "firmware/firmware_images.h"

#include <fstream>

namespace firmware {

std::uint16_t crc16(const std::vector<std::uint8_t>& bytes, std::uint16_t crc) {
    for (const std::uint8_t b : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ b);
        for (int i = 0; i < 8; ++i) {
            crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1);
        }
    }
    return crc;
}

std::vector<std::uint8_t> checkedBlock(const std::vector<std::uint8_t>& image, std::size_t k, std::size_t blocks) {
    std::vector<std::uint8_t> block(64, 0x00);
    for (std::size_t i = 0; i < 64 && 64 * k + i < image.size(); ++i) block[i] = image[64 * k + i];
    std::vector<std::uint8_t> covered = block;
    if (k == 0) covered[1] = static_cast<std::uint8_t>(blocks);
    const std::uint16_t check = crc16(covered);
    block.push_back(static_cast<std::uint8_t>(check & 0xFF));
    block.push_back(static_cast<std::uint8_t>(check >> 8));
    return block;
}

std::uint16_t areaCrc(const std::vector<std::uint8_t>& image, std::size_t blocks) {
    std::vector<std::uint8_t> covered(64 * blocks, 0x00);
    for (std::size_t i = 0; i < covered.size() && i < image.size(); ++i) covered[i] = image[i];
    covered[1] = static_cast<std::uint8_t>(blocks);
    return crc16(covered);
}

SparseImage storedApplication(const SparseImage& application) {
    SparseImage stored;
    for (const auto& [address, value] : application) {
        if (address >= applicationFirst + 4) stored[address] = value;
    }
    for (std::uint32_t i = 0; i < 4; ++i) stored[entryWord + i] = application.at(applicationFirst + i);
    // The entry word holds the block count where the vector's extended
    // address byte (always 0) was.
    const std::uint32_t last = application.rbegin()->first;
    stored[entryWord + 1] = static_cast<std::uint8_t>((last - applicationFirst) / 64 + 1);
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
