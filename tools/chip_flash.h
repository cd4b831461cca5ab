// The program memory of the emulated STM8S103F3, 0x8000..0x9FFF, as the chip
// holds it: the bootloader's own reset vector at 0x8000..0x8003, the
// application from 0x8004, the bootloader from 0x9E40 and the entry word at
// 0x9FFC..0x9FFF. It keeps what was written across uploads and resets, and
// a record of every programming operation for whoever judges an upload.
//
// Erased flash reads 00 on this chip. The bootloader's own code is not
// modelled: 0x9E40..0x9FFB read 00 and are never written.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class ChipFlash {
public:
    using Time = std::chrono::steady_clock::time_point;

    static constexpr std::uint16_t base = 0x8000;
    static constexpr std::size_t size = 0x2000;
    static constexpr std::size_t blockSize = 64;
    static constexpr std::size_t wordSize = 4;
    static constexpr std::uint16_t entryAddress = 0x9FFC;
    static constexpr unsigned maxBlocks = 121;  // the application area, 0x8000..0x9E3F
    // INT to the bootloader at 0x9E40: the chip always starts in it.
    static constexpr std::array<std::uint8_t, 4> bootloaderVector = {0x82, 0x00, 0x9E, 0x40};

    enum class Kind { word, block };
    struct Operation {
        Kind kind;
        std::uint16_t address;
        Time done;          // when the flash finished it (or a reset cut it)
        bool interrupted;   // a reset came while it ran: the bytes read 00
    };

    ChipFlash();

    // Power-up contents without any operation: `program` from 0x8000 as our
    // bootloader keeps it (its first four bytes become the entry word, h0 n
    // h2 h3 with n = whole blocks of `program`; the vector stays the
    // bootloader's), or, for a bootloader the tool does not know, as it is.
    void loadOurs(const std::vector<std::uint8_t>& program);
    void loadAsIs(const std::vector<std::uint8_t>& program);

    std::uint8_t at(std::uint16_t address) const { return bytes_[address - base]; }
    const std::uint8_t* data(std::uint16_t address) const { return bytes_.data() + (address - base); }
    // All of 0x8000..0x9FFF.
    const std::array<std::uint8_t, size>& bytes() const { return bytes_; }

    // Programming (erase and write) of one aligned word or block.
    void programWord(std::uint16_t address, const std::uint8_t* word, Time done);
    void programBlock(std::uint16_t address, const std::uint8_t* block, Time done);
    // An operation a reset cut short: its bytes were erased, not written.
    void interrupt(Kind kind, std::uint16_t address, Time at);

    std::array<std::uint8_t, 4> entry() const;
    bool entryErased() const;
    // The application's address when the entry word reads back sane: 82, n
    // in 1..121, and an address inside those n blocks.
    std::optional<std::uint16_t> saneEntry() const;

    bool touched() const { return !operations_.empty(); }
    long wordsProgrammed() const { return words_; }
    long blocksProgrammed() const { return blocks_; }
    const std::vector<Operation>& operations() const { return operations_; }

private:
    std::array<std::uint8_t, size> bytes_{};
    std::vector<Operation> operations_;
    long words_ = 0;
    long blocks_ = 0;
};
