#include "app/run_messages.h"

#include <cstdio>
#include <cstring>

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

std::string resetVectorWarning(const std::string& fileName, std::uint8_t first) {
    if (first == 0x82) return {};
    return " Warning: " + shownFileName(fileName) + ": the byte at 0x8000 is " + hexByte(first) +
           ", not 0x82 (INT): the chip may not start this program\n";
}

std::string noModemLinesWarning(const std::string& portName) {
    return " Warning: " + portName + " has no DTR/RTS lines: the board was not restarted by this tool\n";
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
            return "Error: " + name +
                   " has no reset vector at 0x8000: link the program for 0x8000 with its interrupt vectors (SDCC's default)";
        case LoadStatus::loaded:
        case LoadStatus::readFailed:
        case LoadStatus::closeFailed:
            break;
    }
    return {};
}

std::string uploadFailureMessage(const std::string& portName, const UploadOutcome& outcome,
                                 const std::string& sharedPortHint, ResetMode reset) {
    const std::string hint = sharedPortHint.empty() ? std::string() : "\n" + sharedPortHint;
    switch (outcome.status) {
        case UploadStatus::noAnswer:
            if (reset == ResetMode::button) {
                return "Error: no answer from the bootloader on " + portName + " within 10 s" +
                       "\n  Press the board's reset button while the tool waits. Is the board connected to"
                       "\n  this port (TXD to RX, RXD to TX, GND) and its bootloader installed?" + hint;
            }
            return "Error: no answer from the bootloader on " + portName +
                   "\n  Is the board connected to this port, is its bootloader installed,"
                   "\n  and do the adapter's DTR and RTS lines reach its reset?"
                   "\n  stm8_corvex --probe " + portName + " checks each step." + hint;
        case UploadStatus::lateAnswer:
            return "Error: the bootloader on " + portName +
                   " answered late, maybe to an earlier command byte: nothing was written" +
                   "\n  With the reset button the answer must come within 50 ms: use the adapter"
                   "\n  directly (no bridge or hub in between), or wire DTR or RTS to NRST.";
        case UploadStatus::echo:
            return "Error: " + portName +
                   " sends back what it receives (TX joined to RX, or a program that echoes): no bootloader answered" +
                   "\n  Take off a jumper between TX and RX; the adapter's TXD goes to the board's RX"
                   "\n  (PD6), its RXD to the board's TX (PD5).";
        case UploadStatus::talking:
            return "Error: the board on " + portName +
                   " talks like a running program, not the bootloader: did the reset restart it? (DTR or RTS to NRST, see the README)" +
                   "\n  stm8_corvex --probe " + portName + " tries each line; --reset=manual lets you press the button." +
                   hint;
        case UploadStatus::writeProtected:
            return "Error: the application area of the chip on " + portName +
                   " is write-protected (UBC option byte): clear it with OpenOCD over SWIM, see the README" +
                   "\n  Nothing was erased: the old program is still there.";
        case UploadStatus::notAcknowledged:
            return "Error: " + blockOf(outcome) + " was not acknowledged" +
                   "\n  The board stopped answering while its flash was written: check its power"
                   "\n  supply and the cable (a short one, GND connected), then upload again." + hint;
        case UploadStatus::refused:
            if (outcome.block == 0) {
                return "Error: the bootloader on " + portName + " refused the upload (status " +
                       hexByte(outcome.answer) + ")" + "\n  Nothing was written; upload again.";
            }
            return "Error: " + blockOf(outcome) + " was refused by the bootloader (answer " + hexByte(outcome.answer) +
                   ")" + "\n  Its answer was not the bootloader's: noise on the line? Check the cable"
                         "\n  (short, GND connected) and upload again." + hint;
        case UploadStatus::checkFailed:
            return "Error: " + blockOf(outcome) + " failed its check " + std::to_string(outcome.sends) +
                   " times: the line to " + portName + " is unreliable (cable, ground, speed)" +
                   "\n  Nothing broken was written; the board waits in its bootloader for an upload.";
        case UploadStatus::noVerification:
            return "Error: the bootloader on " + portName + " did not report what its flash holds" +
                   "\n  The new program was not stored; the board waits in its bootloader."
                   "\n  Upload again.";
        case UploadStatus::flashDiffers:
            return "Error: the flash of the chip on " + portName + " does not hold what was sent" +
                   "\n  The new program was not stored; the board waits in its bootloader."
                   "\n  Upload again; if it happens again, the flash may be worn out.";
        case UploadStatus::notStarted:
            return "Error: the chip on " + portName + " did not confirm that it stored and started the new program" +
                   (outcome.answer >= 0 ? " (answer " + hexByte(outcome.answer) + ")" : std::string()) +
                   "\n  Upload again.";
        case UploadStatus::targetKeepsSending:
            return "Error: the target on " + portName + " keeps sending; its input was not empty after " +
                   std::to_string(drainBoundSeconds) + " s" +
                   "\n  A program on the board talks without a break and the board was not restarted"
                   "\n  into its bootloader: check that DTR or RTS reaches NRST (see the README), or"
                   "\n  use --reset=manual and press the board's reset button.";
        case UploadStatus::lineLost:
            return "Error: lost the connection to " + portName + " (adapter unplugged?)" +
                   "\n  Plug the adapter in again and repeat the upload.";
        case UploadStatus::adapterStuck:
            return "Error: the adapter on " + portName + " does not send; unplug it and plug it in again";
        case UploadStatus::done:
        case UploadStatus::outputFailed:
            break;
    }
    return {};
}
