#include "link/firmware_signature.h"

#include <algorithm>
#include <chrono>

#include "link/port_instance.h"

namespace {

constexpr int signatureRestMs = 20;
// A single byte of the signature is too common an answer to wait for more.
constexpr std::size_t signatureStartSeen = 2;
constexpr std::size_t signatureWithVersion = firmwareSignature.size() + 1;

// True for the first bytes, but not all, of the signature and its version.
bool startsOurSignature(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= signatureStartSeen && bytes.size() < signatureWithVersion &&
           std::equal(bytes.begin(), bytes.end(), firmwareSignature.begin());
}

}  // namespace

bool isOurFirmware(const std::vector<std::uint8_t>& afterBlockCount) {
    return afterBlockCount.size() == signatureWithVersion &&
           std::equal(firmwareSignature.begin(), firmwareSignature.end(), afterBlockCount.begin()) &&
           afterBlockCount.back() >= 1;
}

void completeSplitSignature(std::vector<std::uint8_t>& afterBlockCount) {
    if (!startsOurSignature(afterBlockCount)) return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(signatureRestMs);
    while (afterBlockCount.size() < signatureWithVersion) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        const auto byte = serialPort->receiveByte(static_cast<int>(left));
        if (!byte) return;
        afterBlockCount.push_back(*byte);
    }
}
