// Position independence of a routine that is copied to RAM, judged on its
// relocated assembler listing (sdas -l, linked with sdld -u: *.rst).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ListingFinding {
    std::uint32_t address;
    std::string instruction;  // the source text, as listed
    std::string why;
};

struct RoutineListing {
    std::uint32_t first = 0;  // address of the routine's label
    std::uint32_t end = 0;    // one past its last byte
    std::vector<ListingFinding> findings;
};

// The routine whose label is `label`, up to the next global label or area:
// every call (the copy must not leave RAM while the flash is busy), every
// absolute or indirect jump into its own body (the copy would jump back into
// the flash original), and every indirect jump (its target is unknown).
// Relative jumps are fine. Throws std::runtime_error when the label is not
// in the listing.
RoutineListing checkRoutine(const std::string& listing, const std::string& label);
