// How the upload recognises our own bootloader: by what it sends after it
// has accepted the block count.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Four fixed bytes, "CVXB", then the version. Every version takes a block's
// 64 bytes back to back, so it gets each block in one write.
inline constexpr std::array<std::uint8_t, 4> firmwareSignature = {0x43, 0x56, 0x58, 0x42};

// True when the bytes the target sent after the block count are our
// firmware's signature with a version byte, and nothing else.
bool isOurFirmware(const std::vector<std::uint8_t>& afterBlockCount);

// An adapter that holds received bytes back (an FTDI chip whose latency timer
// was left at 16 ms) can split the signature across the end of the
// handshake's receives. When they took its first two bytes or more, the rest
// is taken here, waiting for it up to 20 ms.
void completeSplitSignature(std::vector<std::uint8_t>& afterBlockCount);
