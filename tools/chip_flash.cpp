#include "chip_flash.h"

#include <algorithm>

ChipFlash::ChipFlash() {
    std::copy(bootloaderVector.begin(), bootloaderVector.end(), bytes_.begin());
}

void ChipFlash::loadOurs(const std::vector<std::uint8_t>& program) {
    const std::size_t blocks = std::min<std::size_t>(program.size() / blockSize, maxBlocks);
    if (blocks == 0) return;
    std::copy(program.begin() + wordSize, program.begin() + static_cast<long>(blocks * blockSize),
              bytes_.begin() + wordSize);
    const std::size_t entry = entryAddress - base;
    bytes_[entry] = program[0];
    bytes_[entry + 1] = static_cast<std::uint8_t>(blocks);
    bytes_[entry + 2] = program[2];
    bytes_[entry + 3] = program[3];
}

void ChipFlash::loadAsIs(const std::vector<std::uint8_t>& program) {
    const std::size_t length = std::min<std::size_t>(program.size() / blockSize, maxBlocks) * blockSize;
    std::copy(program.begin(), program.begin() + static_cast<long>(length), bytes_.begin());
}

void ChipFlash::programWord(std::uint16_t address, const std::uint8_t* word, Time done) {
    std::copy(word, word + wordSize, bytes_.begin() + (address - base));
    operations_.push_back({Kind::word, address, done, false});
    ++words_;
}

void ChipFlash::programBlock(std::uint16_t address, const std::uint8_t* block, Time done) {
    std::copy(block, block + blockSize, bytes_.begin() + (address - base));
    operations_.push_back({Kind::block, address, done, false});
    ++blocks_;
}

void ChipFlash::interrupt(Kind kind, std::uint16_t address, Time at) {
    const std::size_t length = kind == Kind::word ? wordSize : blockSize;
    std::fill_n(bytes_.begin() + (address - base), length, std::uint8_t{0});
    operations_.push_back({kind, address, at, true});
    ++(kind == Kind::word ? words_ : blocks_);
}

std::array<std::uint8_t, 4> ChipFlash::entry() const {
    const std::uint8_t* e = data(entryAddress);
    return {e[0], e[1], e[2], e[3]};
}

bool ChipFlash::entryErased() const {
    const auto e = entry();
    return std::all_of(e.begin(), e.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<std::uint16_t> ChipFlash::saneEntry() const {
    const auto e = entry();
    const unsigned n = e[1];
    const unsigned address = static_cast<unsigned>(e[2]) << 8 | e[3];
    if (e[0] != 0x82 || n < 1 || n > maxBlocks) return std::nullopt;
    if (address < base || address >= base + blockSize * n) return std::nullopt;
    return static_cast<std::uint16_t>(address);
}
