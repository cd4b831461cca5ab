// The line between the tool and the emulated board: what becomes of a byte on
// its way. Two things can damage it:
//
// - the speeds: a UART receiving at another speed than the byte was sent at
//   (more than 3 % apart) reads something else. The model replaces the byte
//   by one garbage byte, never the byte sent (garbled()); it is not lost, so
//   a count of bytes stays what the sender sent.
// - faults chosen for a test (--line-fault): the Nth byte in one direction,
//   counted from the tool's open of the port, is lost, has one bit flipped,
//   or arrives twice.
//
// Used by the emulator's process and, in-process, by whoever plays the port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class LineDirection { toBoard, toTool };

struct LineFault {
    enum class Kind { lose, flip, duplicate };
    Kind kind = Kind::lose;
    LineDirection direction = LineDirection::toBoard;
    long index = 1;  // the Nth byte in that direction, from 1
    int bit = 0;     // flip: which bit, 0..7
};

// "KIND:DIRECTION:N[:BIT]": KIND lose, flip or dup; DIRECTION to-board or
// to-tool; N from 1; BIT (flip only) 0..7, default 0. False when malformed.
bool parseLineFault(const std::string& text, LineFault& fault);

// Two speeds a UART tolerates as one.
bool sameSpeed(long a, long b);
// What a UART at the wrong speed makes of `b`.
std::uint8_t garbled(std::uint8_t b);

class BoardLine {
public:
    explicit BoardLine(std::vector<LineFault> faults = {}) : faults_(std::move(faults)) {}

    // The tool opened the port: the counts start again.
    void restart() { counts_[0] = counts_[1] = 0; }

    // What arrives of `b`, sent at `senderBaud` towards a receiver at
    // `receiverBaud`: nothing, one byte or two.
    std::vector<std::uint8_t> pass(LineDirection direction, std::uint8_t b, long senderBaud, long receiverBaud);

    long count(LineDirection direction) const { return counts_[direction == LineDirection::toBoard ? 0 : 1]; }

private:
    std::vector<LineFault> faults_;
    long counts_[2] = {0, 0};
};
