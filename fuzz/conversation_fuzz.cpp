// The tool's conversation code (uploadImage, unchanged) against the emulated
// board of each kind on a virtual line and a virtual clock, the input
// choosing which bytes are lost, flipped, doubled, joined by another, turned
// into something else or held back, each way. It aborts when the tool says
// what is not true of the board: "done" when the board does not hold the
// program, what the board holds when it holds something else ("nothing was
// written" after a write), or when an upload does not end in its bounds.
//
// Input: byte 0 the board (a bootloader the tool does not know, ours 1, 2,
// 3), byte 1 the program's blocks (1..6), byte 2 whether the tool asks for
// 250,000 baud and whether the board holds an old program, then faults of
// four bytes each: kind and direction, the byte's number (two bytes, low
// first), a value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "conversation_check.h"

namespace {

constexpr std::size_t mostFaults = 12;

ConversationCase caseOf(const std::uint8_t* data, std::size_t size) {
    ConversationCase c;
    if (size < 3) return c;
    c.board = static_cast<BoardKind>(data[0] % 4);
    c.blocks = 1 + data[1] % 6;
    c.fastLine = (data[2] & 1) != 0;
    c.oldProgram = (data[2] & 2) != 0;
    c.seed = data[2] >> 2;
    for (std::size_t at = 3; at + 4 <= size && c.faults.size() < mostFaults; at += 4) {
        VirtualFault f;
        f.kind = static_cast<VirtualFault::Kind>((data[at] & 0x7F) % 6);
        f.toBoard = (data[at] & 0x80) == 0;
        f.index = static_cast<std::size_t>(data[at + 1] | data[at + 2] << 8);
        f.value = data[at + 3];
        // Up to about 50 ms later: a loaded machine, a bridge, a hub.
        f.delayUs = 200L * data[at + 3];
        c.faults.push_back(f);
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConversationCase c = caseOf(data, size);
    const ConversationResult r = runConversation(c);
    if (!r.untruth.empty()) {
        std::fprintf(stderr, "board %s, %u blocks, %zu faults: the tool %s\n", boardKindName(c.board), c.blocks,
                     c.faults.size(), r.untruth.c_str());
        std::abort();
    }
    return 0;
}
