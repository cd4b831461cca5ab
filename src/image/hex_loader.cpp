#include "image/hex_loader.h"

#include <bitset>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "app/run_end.h"
#include "console/console_output.h"
#include "image/hex_record.h"
#include "image/hex_text_reader.h"
#include "link/port_instance.h"

FlashImage flashImage{};
std::uint16_t highestAddress = 0;
MillisecondStamp startStamp = 0;
unsigned bytesBelowApplication = 0;

namespace {

struct LoadState {
    std::uint32_t base = 0;          // from extended address records
    std::uint16_t runningTop = 0;    // highest running address after a store, modulo 64 KiB
    std::bitset<65536> loaded;
};

void storeData(const HexRecord& record, FlashImage& image, LoadState& state, HexReadResult& result) {
    for (unsigned i = 0; i < record.byteCount; ++i) {
        // The offset wraps inside its 64 KiB segment, as records without an
        // extended address always have: a record running past 0xFFFF goes on
        // at 0x0000.
        const auto offset = static_cast<std::uint16_t>(record.address + i);
        const std::uint32_t full = state.base + offset;
        if (full > 0xFFFF) {
            result.beyond64k = true;
            continue;
        }
        image[full] = record.bytes[i];
        state.loaded.set(full);
        result.anyData = true;
        const auto running = static_cast<std::uint16_t>(full + 1);
        if (running > state.runningTop) state.runningTop = running;
    }
}

void applyRecord(const HexRecord& record, FlashImage& image, LoadState& state, HexReadResult& result) {
    switch (record.type) {
        case RecordType::data:
            storeData(record, image, state, result);
            break;
        case RecordType::extendedSegmentAddress:
            state.base = static_cast<std::uint32_t>(record.bytes[0] * 256 + record.bytes[1]) << 4;
            break;
        case RecordType::extendedLinearAddress:
            state.base = static_cast<std::uint32_t>(record.bytes[0] * 256 + record.bytes[1]) << 16;
            break;
        case RecordType::endOfFile:  // data after it still loads
        case RecordType::startSegmentAddress:
        case RecordType::startLinearAddress:
            break;
    }
}

std::string displayName(const std::string& fileName) {
    return fileName.empty() ? "(standard input)" : fileName;
}

}  // namespace

HexReadResult readHexImage(int fd, FlashImage& image) {
    HexReadResult result;
    auto state = std::make_unique<LoadState>();
    auto reader = std::make_unique<HexTextReader>(fd);
    std::string line;
    HexRecord record;
    std::uint64_t lineNumber = 0;
    while (reader->nextLine(line)) {
        ++lineNumber;
        // Anything that is not a record (comments, blank lines) is skipped.
        if (line.empty() || line[0] != ':') continue;
        std::string problem = reader->lineTooLong() ? "line too long for a record" : parseHexRecord(line, record);
        if (!problem.empty()) {
            result.damaged = true;
            result.damagedLine = lineNumber;
            result.problem = std::move(problem);
            return result;
        }
        applyRecord(record, image, *state, result);
    }
    result.readError = reader->readError();
    result.highestAddress = static_cast<std::uint16_t>(state->runningTop - 1);
    for (std::size_t address = 0; address < applicationStart; ++address) {
        if (state->loaded.test(address)) ++result.bytesBelowApplication;
    }
    return result;
}

ImageVerdict judgeImage(const HexReadResult& result) {
    if (result.beyond64k) return ImageVerdict::tooLarge;
    if (!result.anyData) return ImageVerdict::noProgramData;
    if (result.highestAddress > lastProgramAddress) return ImageVerdict::tooLarge;
    if (result.highestAddress < applicationStart) return ImageVerdict::noProgramData;
    return ImageVerdict::fits;
}

void loadHexFile(const std::string& fileName) {
    highestAddress = 0;
    const int fd = fileName.empty() ? STDIN_FILENO : ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failRun("Error: file " + fileName + " not found");
    startStamp = readClock();
    const HexReadResult result = readHexImage(fd, flashImage);
    if (fd != STDIN_FILENO && ::close(fd) != 0 && errno != EINTR) {
        failIo("cannot close " + fileName, errno);
    }
    if (result.readError != 0) failIo("cannot read " + displayName(fileName), result.readError);
    if (result.damaged) {
        failRun("Error: " + displayName(fileName) + " line " + std::to_string(result.damagedLine) + ": " +
                result.problem);
    }
    switch (judgeImage(result)) {
        case ImageVerdict::tooLarge:
            releasePort();
            writeText("\n ERROR: Programm stored in hex-file is too large\n\n");
            endRun(exitFailure);
        case ImageVerdict::noProgramData:
            failRun("Error: " + displayName(fileName) + " holds no program data at 0x8000..0x9E3F");
        case ImageVerdict::fits:
            break;
    }
    highestAddress = result.highestAddress;
    bytesBelowApplication = result.bytesBelowApplication;
}
