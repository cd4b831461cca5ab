// One Intel HEX record line, checked completely: a damaged line must never
// reach the flash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

enum class RecordType : std::uint8_t {
    data = 0x00,
    endOfFile = 0x01,
    extendedSegmentAddress = 0x02,
    startSegmentAddress = 0x03,
    extendedLinearAddress = 0x04,
    startLinearAddress = 0x05,
};

struct HexRecord {
    RecordType type = RecordType::data;
    std::uint16_t address = 0;
    std::uint8_t byteCount = 0;
    std::array<std::uint8_t, 255> bytes{};
};

// Parses a line that begins with ':' and has had its trailing blanks, tabs and
// CR removed. Returns an empty text when the record is well formed, else what
// is wrong with it ("checksum mismatch", ...).
std::string parseHexRecord(std::string_view line, HexRecord& record);
