#include "app/verify_messages.h"

#include <cstdio>

#include "app/run_messages.h"

namespace {

std::string holding(unsigned blocks, std::uint16_t crc) {
    return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") + " (" + std::to_string(blocks * 64) +
           " bytes) with " + crcText(crc);
}

}  // namespace

std::string crcText(std::uint16_t crc) {
    char text[24];
    std::snprintf(text, sizeof text, "CRC-16 0x%04X", static_cast<unsigned>(crc));
    return text;
}

std::string verifiedText(const std::string& fileName, unsigned bytes) {
    return " Verified: " + std::to_string(bytes) + " bytes read back from the flash match " +
           shownFileName(fileName);
}

std::string differsText(const std::string& portName, const std::string& fileName, const Identity& board,
                        unsigned fileBlocks, std::uint16_t fileCrc) {
    const std::string file = shownFileName(fileName);
    std::string text = "Error: the flash of the chip on " + portName + " does not hold " + file;
    if (board.blocks == 0) {
        text += "\n  The board holds no program (none uploaded yet, or an upload cut short).";
    } else {
        text += "\n  The board holds " + holding(board.blocks, board.crc) + ";";
        text += "\n  " + file + " gives " + holding(fileBlocks, fileCrc) + ".";
    }
    return text;
}

std::string notIdentifiedText(const std::string& portName) {
    return "Error: no stm8_corvex bootloader (version 2 or later) on " + portName +
           " told what it holds: --verify cannot compare" +
           "\n  A bootloader of another kind, or an older one, does not say; upload the file."
           "\n  No answer at all? stm8_corvex --probe " + portName + " checks the adapter and the wiring.";
}
