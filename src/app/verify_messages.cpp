#include "app/verify_messages.h"

#include <cstdio>
#include <string>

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
    return text + "\n  Nothing was written: the board keeps its old program.";
}

std::string blockRangesText(const std::vector<unsigned>& blocks, std::size_t mostCharacters) {
    std::string text;
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i;
        while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
        std::string range = std::to_string(blocks[i]);
        if (j > i) range += "-" + std::to_string(blocks[j]);
        if (!text.empty() && text.size() + range.size() + 2 > mostCharacters) return text + ", ...";
        if (!text.empty()) text += ", ";
        text += range;
        i = j + 1;
    }
    return text;
}

std::string blocksDifferText(const std::string& portName, const std::string& fileName,
                             const std::vector<unsigned>& differ, unsigned blocks,
                             const std::array<std::uint8_t, 4>& held, const std::array<std::uint8_t, 4>& wanted) {
    std::string text = "Error: the flash of the chip on " + portName + " does not hold " + shownFileName(fileName);
    if (!differ.empty()) {
        text += "\n  Blocks that differ: " + blockRangesText(differ) + " (of " + std::to_string(blocks) + ").";
    }
    if (held != wanted) {
        text += held[0] == 0x82 ? "\n  Its stored entry starts another program." : "\n  It holds no program.";
    }
    return text + "\n  Nothing was written: the board keeps its old program.";
}

std::string notIdentifiedText(const std::string& portName) {
    return "Error: no bootloader of stm8_corvex (version 2 on) on " + portName + " said what it holds" +
           "\n  --verify cannot compare. A bootloader of another kind, or an older one, does"
           "\n  not say; upload the file. No answer at all? stm8_corvex --probe " + portName +
           "\n  checks the adapter and the wiring."
           "\n  Nothing was written: the board keeps its old program.";
}
