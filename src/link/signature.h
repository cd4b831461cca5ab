// How the upload reads what the board says after the block count: nothing or
// one byte (a bootloader the tool does not know), or our bootloader's whole
// signature, "CVXB", its version and, from version 2 on, a status byte.
// Anything else is a damaged answer: the tool never guesses at it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::array<std::uint8_t, 4> signatureBytes = {0x43, 0x56, 0x58, 0x42};

// The status after a signature of version 2 or 3.
inline constexpr std::uint8_t statusReady = 0x06;      // writable (version 2: its old entry is erased now)
inline constexpr std::uint8_t statusProtected = 0x57;  // 'W': UBC write protection, nothing touched

// The versions of ours this tool speaks.
inline constexpr std::uint8_t newestVersion = 3;

struct SignatureRead {
    enum class Kind {
        nothing,    // no byte
        oneByte,    // one byte that cannot begin our signature: another bootloader's answer
        beginning,  // the first bytes of our signature; the rest may still come
        ours,       // the whole signature: version and status below
        damaged,    // anything else
    };
    Kind kind = Kind::nothing;
    std::uint8_t version = 0;
    std::uint8_t status = statusReady;  // version 2 and later
    std::size_t length = 0;             // of the whole signature
};

// Reads the bytes the board sent after the block count, from the first on.
// A lone 0x43 is a beginning: the caller decides, once nothing more came,
// that it was one byte after all (readAsSettled).
SignatureRead readSignature(const std::vector<std::uint8_t>& stream);

// The same once the rest had its time to come: a beginning that stayed one
// byte is another bootloader's answer; a longer one is damaged.
SignatureRead readAsSettled(const std::vector<std::uint8_t>& stream);
