#include "link/bootloader_commands.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "link/conversations.h"
#include "link/crc16.h"
#include "link/link_clock.h"
#include "link/port_instance.h"

namespace {

using Clock = LinkClock;

// "CVXB", version, status, blocks, CRC-16 low byte first; from version 3 on
// the resident loader says who it is and no more ("CVXB", version, status).
constexpr std::size_t identityLength = 9;
constexpr std::size_t shortIdentityLength = 6;

bool sendCommand(std::uint8_t command) {
    return serialPort->sendByte(command) && serialPort->waitUntilSent();
}

// The CRC-16 of `size` bytes from the start of the program as the board
// holds them: its first four are the entry, the block count in place of the
// second.
std::uint16_t crcAsStored(const std::uint8_t* program, unsigned blocks, std::size_t size) {
    const std::uint8_t entry[4] = {program[0], static_cast<std::uint8_t>(blocks), program[2], program[3]};
    return crc16Update(crc16Update(crc16Start, entry, 4), program + 4, size - 4);
}

}  // namespace

std::uint16_t applicationCrc(const FlashImage& image, unsigned blocks) {
    if (blocks == 0) return crc16Start;
    return crcAsStored(image.data() + applicationStart, blocks, std::size_t{blockSize} * blocks);
}

std::uint16_t blockCheck(const std::uint8_t* bytes, unsigned block, unsigned blockCount) {
    if (block != 1) return crc16Update(crc16Start, bytes, blockSize);
    return crcAsStored(bytes, blockCount, blockSize);
}

Identity readIdentity(int boundMs) {
    Identity identity;
    const Clock::time_point deadline = linkNow() + std::chrono::milliseconds(boundMs);
    std::vector<std::uint8_t> got;
    // "CVXB" and the version first: it tells how much follows.
    std::size_t length = identityLength;
    while (got.size() < length) {
        const InputWait wait = serialPort->waitForInput(msUntil(deadline));
        if (wait == InputWait::lineLost) identity.lineLost = true;
        if (wait != InputWait::ready) return identity;
        serialPort->takeWaiting(got);
        if (got.size() > signatureBytes.size() && got[signatureBytes.size()] >= 3) length = shortIdentityLength;
    }
    if (!std::equal(signatureBytes.begin(), signatureBytes.end(), got.begin()) || got[4] < 2 ||
        got[4] > newestVersion) {
        return identity;
    }
    identity.answered = true;
    identity.version = got[4];
    identity.writeProtected = got[5] == statusProtected;
    if (identity.version >= 3) return identity;
    identity.blocks = got[6];
    identity.crc = static_cast<std::uint16_t>(got[7] | got[8] << 8);
    return identity;
}

Identity identifyBootloader(int boundMs) {
    serialPort->discardInput();
    if (!sendCommand(identifyByte)) {
        Identity identity;
        identity.adapterStuck = true;
        return identity;
    }
    return readIdentity(boundMs);
}

Identity identifyWhileButtonPressed(int windowMs, int everyMs, int answerBoundMs) {
    const Clock::time_point end = linkNow() + std::chrono::milliseconds(windowMs);
    serialPort->discardInput();
    while (linkNow() < end) {
        if (!sendCommand(identifyByte)) {
            Identity identity;
            identity.adapterStuck = true;
            return identity;
        }
        const InputWait wait = serialPort->waitForInput(everyMs);
        if (wait == InputWait::ready) {
            // Ours, or the program that runs until the button is pressed.
            const Identity identity = readIdentity(answerBoundMs);
            if (identity.answered || identity.lineLost) return identity;
            serialPort->discardInput();
            continue;
        }
        if (wait == InputWait::lineLost) {
            Identity identity;
            identity.lineLost = true;
            return identity;
        }
    }
    return Identity{};
}

StartResult startProgram(int boundMs, int& answer) {
    answer = -1;
    serialPort->discardInput();
    if (!sendCommand(startByte)) return StartResult::adapterStuck;
    switch (serialPort->waitForInput(boundMs)) {
        case InputWait::lineLost: return StartResult::lineLost;
        case InputWait::timedOut: return StartResult::noAnswer;
        case InputWait::ready: break;
    }
    answer = *serialPort->receiveByte(0);
    if (answer == acknowledgeByte) return StartResult::started;
    return answer == resendByte ? StartResult::nothingStored : StartResult::otherAnswer;
}
