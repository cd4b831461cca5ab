#include "image/hex_record.h"

#include <cstddef>
#include <cstdio>

namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string hexByteText(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFU);
    return text;
}

// Shortest record: ':', count, address, type, checksum.
constexpr std::size_t minimumRecordLength = 11;

}  // namespace

std::string parseHexRecord(std::string_view line, HexRecord& record) {
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (hexDigitValue(line[i]) < 0) {
            return "not a hexadecimal digit in column " + std::to_string(i + 1);
        }
    }
    if (line.size() < minimumRecordLength) return "record too short";
    auto byteAt = [&line](std::size_t index) {
        const std::size_t column = 1 + 2 * index;
        return static_cast<std::uint8_t>(hexDigitValue(line[column]) * 16 + hexDigitValue(line[column + 1]));
    };
    const std::uint8_t count = byteAt(0);
    if (line.size() != minimumRecordLength + 2U * count) {
        return "byte count " + hexByteText(count) + " does not match the length of the line";
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < 5U + count; ++i) sum += byteAt(i);
    if ((sum & 0xFFU) != 0) return "checksum mismatch";

    const std::uint8_t type = byteAt(3);
    if (type > static_cast<std::uint8_t>(RecordType::startLinearAddress)) {
        return "unknown record type " + hexByteText(type);
    }
    record.type = static_cast<RecordType>(type);
    if ((record.type == RecordType::extendedSegmentAddress || record.type == RecordType::extendedLinearAddress) &&
        count != 2) {
        return "extended address record with " + std::to_string(count) + " data bytes instead of 2";
    }
    record.address = static_cast<std::uint16_t>(byteAt(1) * 256 + byteAt(2));
    record.byteCount = count;
    for (std::size_t i = 0; i < count; ++i) record.bytes[i] = byteAt(4 + i);
    return {};
}
