#include "app/run_messages.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "link/board_holds.h"

std::string shownFileName(const std::string& fileName) {
    return fileName.empty() ? "(standard input)" : fileName;
}

std::string addressText(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
    return text;
}

namespace {

// Under the too-large message, for files that are not a program of this chip
// at all.
std::string whatTheFileIs(const LoadOutcome& outcome) {
    if (outcome.reach >= 0x08000000 && outcome.reach < 0x08200000) {
        return "\n  Its data lies at 0x08000000 and up, where STM32 chips keep their flash: the"
               "\n  file is for another chip. Build the program for the STM8 (sdcc -mstm8).";
    }
    if (outcome.reach > 0xFFFF) return "\n  Its data lies above 64 KiB: the file is not a program for an STM8S103.";
    if (outcome.bootloaderImage && outcome.reach <= 0x9FFF) {
        return "\n  It holds data at 0x9E40..0x9FFF, where the bootloader lives: it looks like the"
               "\n  bootloader's own image, which goes onto the chip once with an ST-Link (see the"
               "\n  README), not through it.";
    }
    return {};
}

std::string hexByte(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value & 0xFF));
    return text;
}

std::string blockOf(const UploadOutcome& outcome) {
    return "block " + std::to_string(outcome.block) + " of " + std::to_string(outcome.blockCount);
}

}  // namespace

std::string resetVectorMessage(const std::string& fileName, std::uint8_t first) {
    if (first == resetVectorOpcode) return {};
    return "Error: " + shownFileName(fileName) + ": the byte at 0x8000 is " + hexByte(first) + ", not 0x82 (INT)" +
           "\n  The chip starts a program through its reset vector, an INT at 0x8000: link"
           "\n  the program for 0x8000 with its interrupt vectors (SDCC's default)."
           "\n  Nothing was sent to the board.";
}

std::string noModemLinesWarning(const std::string& portName) {
    return " Warning: " + portName + " has no DTR/RTS lines: the tool did not restart the board\n";
}

std::string loadFailureMessage(const std::string& fileName, const LoadOutcome& outcome) {
    const std::string name = shownFileName(fileName);
    switch (outcome.status) {
        case LoadStatus::notFound:
            return "Error: file " + fileName + " not found" +
                   "\n  Check its name and folder; the HEX file comes second, after the port.";
        case LoadStatus::cannotOpen:
            return "Error: cannot open file " + fileName + ": " + std::strerror(outcome.errnum) +
                   "\n  Check that you may read it: ls -l " + fileName;
        case LoadStatus::inputTooLarge:
            return "Error: " + name + " is too large for a HEX file of this chip" +
                   "\n  The whole program area (7744 bytes) fits in about 22 KB of HEX text; give the"
                   "\n  program's .ihx file.";
        case LoadStatus::notHex:
            return "Error: " + name + " is not an Intel HEX file" +
                   "\n  Give the HEX file of your build: sdcc writes one with --out-fmt-ihx, objcopy"
                   "\n  with -O ihex.";
        case LoadStatus::damaged:
            return "Error: " + name + " line " + std::to_string(outcome.line) + ": " + outcome.problem +
                   "\n  Rebuild the file: a damaged HEX file is never written into the flash.";
        case LoadStatus::tooLarge:
            // The first three lines are the message users and scripts know.
            return "\n ERROR: Programm stored in hex-file is too large\n\n  The program reaches " +
                   addressText(outcome.reach) + "; the application area is 0x8000..0x9E3F." +
                   whatTheFileIs(outcome);
        case LoadStatus::noProgramData:
            return "Error: " + name + " holds no program data at 0x8000..0x9E3F" +
                   "\n  The file is empty or its program lies elsewhere: link the program for 0x8000.";
        case LoadStatus::noResetVector:
            return "Error: " + name + " has no reset vector at 0x8000" +
                   "\n  Link the program for 0x8000 with its interrupt vectors (SDCC's default)."
                   "\n  Nothing was sent to the board.";
        case LoadStatus::loaded:
        case LoadStatus::readFailed:
        case LoadStatus::closeFailed:
            break;
    }
    return {};
}

std::string boardHoldsText(unsigned holds, const std::string& portName, const std::string& fileName) {
    if (holds == holdsOldProgram) return "  Nothing was written: the board keeps its old program.";
    if (holds == holdsNewProgram) return "  The board holds the new program.";
    if ((holds & holdsNewProgram) != 0 && (holds & holdsPartial) != 0) {
        return "  The board may hold the new program, or only part of it: upload again\n"
               "  before you use the board.";
    }
    if ((holds & holdsNewProgram) != 0) {
        return "  The new program is in the flash, checked, but its storing was not\n"
               "  confirmed: stm8_corvex --verify " + portName + " " + (fileName.empty() ? "-" : fileName) +
               " tells.";
    }
    if ((holds & holdsPartial) != 0) {
        return "  The old program may be erased and part of the new one written: upload\n"
               "  again before you use the board.";
    }
    if (holds == holdsNoProgram) {
        return "  The old program is erased, the new one not stored: the board waits in\n"
               "  its bootloader for the next upload.";
    }
    return "  The board may have erased its old program; it then waits in its\n"
           "  bootloader for the next upload.";
}

namespace {

// At most this many of a damaged answer's bytes are shown.
constexpr std::size_t shownBytes = 16;

std::string bytesText(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < shownBytes; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", static_cast<unsigned>(bytes[i]));
        text += pair;
    }
    if (bytes.size() > shownBytes) text += " ...";
    return text;
}

// What happened and what to do; without what the board holds.
std::string uploadFailureText(const std::string& portName, const UploadOutcome& outcome, ResetMode reset) {
    switch (outcome.status) {
        case UploadStatus::noAnswer:
            if (reset == ResetMode::button) {
                return "Error: no answer from the bootloader on " + portName + " within 10 s" +
                       "\n  Press the board's reset button while the tool waits. Is the board connected to"
                       "\n  this port (TXD to RX, RXD to TX, GND) and its bootloader installed?";
            }
            return "Error: no answer from the bootloader on " + portName +
                   "\n  Is the board connected to this port, is its bootloader installed,"
                   "\n  and do the adapter's DTR and RTS lines reach its reset?"
                   "\n  stm8_corvex --probe " + portName + " checks each step.";
        case UploadStatus::damagedAnswer:
            return "Error: the bootloader on " + portName + " gave a damaged answer " +
                   std::to_string(outcome.attempts) + (outcome.attempts == 1 ? " time" : " times") +
                   (outcome.block > 0 ? "\n  It answered block " + std::to_string(outcome.block) +
                                            " before the block was whole: " + bytesText(outcome.damaged)
                                      : "\n  After the block count it sent: " + bytesText(outcome.damaged)) +
                   "\n  Noise on the line, or something else talking on it: check the cable (short,"
                   "\n  GND connected) and upload again.";
        case UploadStatus::lateAnswer:
            return "Error: the bootloader on " + portName + " answered late (after more than 50 ms)" +
                   "\n  With the reset button the answer must come at once: use the adapter directly"
                   "\n  (no bridge or hub in between), or wire DTR or RTS to NRST.";
        case UploadStatus::echo:
            return "Error: " + portName + " sends back what it receives: no bootloader answered" +
                   "\n  TX is joined to RX (a jumper), or a program echoes. The adapter's TXD goes"
                   "\n  to the board's RX (PD6), its RXD to the board's TX (PD5).";
        case UploadStatus::talking:
            return "Error: the board on " + portName + " talks like a running program, not a bootloader" +
                   "\n  Did the reset restart it? DTR or RTS must reach NRST (see the README)."
                   "\n  stm8_corvex --probe " + portName + " tries each line; --reset=manual lets"
                   "\n  you press the board's reset button.";
        case UploadStatus::writeProtected:
            return "Error: the chip on " + portName + " is write-protected (UBC option byte)" +
                   "\n  Clear the UBC option byte with OpenOCD over SWIM (see the README).";
        case UploadStatus::stageNotTaken:
            return "Error: the bootloader on " + portName + " did not take the tool's stage" +
                   "\n  The line to it is unreliable: check the cable (short, GND connected) and"
                   "\n  upload again.";
        case UploadStatus::stageSilent:
            return "Error: the bootloader's stage on " + portName + " stopped answering" +
                   "\n  Check the cable (short, GND connected) and the board's power supply, then"
                   "\n  upload again.";
        case UploadStatus::notAcknowledged:
            return "Error: " + blockOf(outcome) + " was not acknowledged" +
                   "\n  The board stopped answering while its flash was written: check its power"
                   "\n  supply and the cable (a short one, GND connected), then upload again.";
        case UploadStatus::refused:
            if (outcome.block == 0) {
                return "Error: the bootloader on " + portName + " refused the upload (status " +
                       hexByte(outcome.answer) + ")" + "\n  Upload again.";
            }
            return "Error: " + blockOf(outcome) + " was refused by the bootloader (answer " + hexByte(outcome.answer) +
                   ")" + "\n  Its answer was not the bootloader's: noise on the line? Check the cable"
                         "\n  (short, GND connected) and upload again.";
        case UploadStatus::checkFailed:
            return "Error: " + blockOf(outcome) + " failed its check " + std::to_string(outcome.sends) + " times" +
                   "\n  The line to " + portName + " is unreliable: check the cable (short, GND"
                   "\n  connected) and upload again.";
        case UploadStatus::noVerification:
            return "Error: the bootloader on " + portName + " did not report what its flash holds" +
                   "\n  Upload again.";
        case UploadStatus::flashDiffers:
            return "Error: the flash of the chip on " + portName + " does not hold what was sent" +
                   "\n  Upload again; if it happens again, the flash may be worn out.";
        case UploadStatus::notStarted:
            return "Error: the chip on " + portName + " did not confirm storing the new program" +
                   (outcome.answer >= 0 ? "\n  It answered " + hexByte(outcome.answer) + "." : std::string());
        case UploadStatus::targetKeepsSending:
            return "Error: the board on " + portName + " kept sending for " + std::to_string(drainBoundSeconds) +
                   " s without a pause" +
                   "\n  A program on the board talks without a break and the board was not restarted"
                   "\n  into its bootloader: check that DTR or RTS reaches NRST (see the README), or"
                   "\n  use --reset=manual and press the board's reset button.";
        case UploadStatus::lineLost:
            if (portName.rfind("rfc2217://", 0) == 0) {
                return "Error: lost the connection to " + portName +
                       "\n  The server or the network went away: check them, then upload again.";
            }
            return "Error: lost the connection to " + portName + " (adapter unplugged?)" +
                   "\n  Plug the adapter in again and repeat the upload.";
        case UploadStatus::adapterStuck:
            return "Error: the adapter on " + portName + " does not send" + "\n  Unplug it and plug it in again.";
        case UploadStatus::done:
        case UploadStatus::outputFailed:
            break;
    }
    return {};
}

}  // namespace

std::string uploadFailureMessage(const std::string& portName, const std::string& fileName,
                                 const UploadOutcome& outcome, const std::string& sharedPortHint, ResetMode reset) {
    std::string text = uploadFailureText(portName, outcome, reset);
    // Other programs on the port may have taken the answers that were missed.
    const bool missedAnswer = outcome.status == UploadStatus::noAnswer || outcome.status == UploadStatus::talking ||
                              outcome.status == UploadStatus::notAcknowledged ||
                              outcome.status == UploadStatus::refused;
    if (missedAnswer && !sharedPortHint.empty()) text += "\n" + sharedPortHint;
    return text + "\n" + boardHoldsText(outcome.holds, portName, fileName);
}
