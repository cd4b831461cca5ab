#include "board_line.h"

#include <cstdlib>

namespace {

bool number(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && value >= low && value <= high;
}

std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ':') parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

}  // namespace

bool parseLineFault(const std::string& text, LineFault& fault) {
    const std::vector<std::string> f = fields(text);
    if (f.size() != 3 && f.size() != 4) return false;
    if (f[0] == "lose") fault.kind = LineFault::Kind::lose;
    else if (f[0] == "flip") fault.kind = LineFault::Kind::flip;
    else if (f[0] == "dup") fault.kind = LineFault::Kind::duplicate;
    else return false;
    if (f[1] == "to-board") fault.direction = LineDirection::toBoard;
    else if (f[1] == "to-tool") fault.direction = LineDirection::toTool;
    else return false;
    if (!number(f[2], 1, 1L << 30, fault.index)) return false;
    fault.bit = 0;
    if (f.size() == 4) {
        long bit = 0;
        if (fault.kind != LineFault::Kind::flip || !number(f[3], 0, 7, bit)) return false;
        fault.bit = static_cast<int>(bit);
    }
    return true;
}

bool sameSpeed(long a, long b) {
    const long difference = a > b ? a - b : b - a;
    return difference * 100 <= 3 * (a < b ? a : b);
}

// Sent too slow, a byte's first bits fill the receiver's whole character;
// sent too fast, the receiver samples across it. Either way something else
// arrives: the complement with the bits moved on by one, which no byte maps
// onto itself (x == ~x ^ x << 1 would need 0xFF to be even).
std::uint8_t garbled(std::uint8_t b) {
    return static_cast<std::uint8_t>(~b ^ (b << 1));
}

std::vector<std::uint8_t> BoardLine::pass(LineDirection direction, std::uint8_t b, long senderBaud,
                                          long receiverBaud) {
    const long n = ++counts_[direction == LineDirection::toBoard ? 0 : 1];
    std::vector<std::uint8_t> out = {b};
    for (const LineFault& f : faults_) {
        if (f.direction != direction || f.index != n) continue;
        switch (f.kind) {
            case LineFault::Kind::lose: out.clear(); break;
            case LineFault::Kind::flip:
                for (auto& x : out) x = static_cast<std::uint8_t>(x ^ (1U << f.bit));
                break;
            case LineFault::Kind::duplicate:
                if (!out.empty()) out.push_back(out.front());
                break;
        }
    }
    if (!sameSpeed(senderBaud, receiverBaud)) {
        for (auto& x : out) x = garbled(x);
    }
    return out;
}
