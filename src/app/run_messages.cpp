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

std::string loadFailureMessage(const std::string& fileName, const LoadOutcome& outcome) {
    const std::string name = shownFileName(fileName);
    switch (outcome.status) {
        case LoadStatus::notFound:
            return "Error: file " + fileName + " not found" +
                   "\n  Check its name and folder; the HEX file is the second argument, after the port.";
        case LoadStatus::cannotOpen:
            return "Error: cannot open file " + fileName + ": " + std::strerror(outcome.errnum) +
                   "\n  Check that you may read it: ls -l " + fileName;
        case LoadStatus::inputTooLarge:
            return "Error: " + name + " is too large for a HEX file of this chip" +
                   "\n  The whole program area (7744 bytes) fits in about 22 KB of HEX text; give the program's .ihx file.";
        case LoadStatus::notHex:
            return "Error: " + name + " is not an Intel HEX file" +
                   "\n  Give the HEX file of your build: sdcc writes one with --out-fmt-ihx, objcopy with -O ihex.";
        case LoadStatus::damaged:
            return "Error: " + name + " line " + std::to_string(outcome.line) + ": " + outcome.problem +
                   "\n  Rebuild the file: a damaged HEX file is never written into the flash.";
        case LoadStatus::tooLarge:
            // The first three lines are the message users and scripts know.
            return "\n ERROR: Programm stored in hex-file is too large\n\n  The program reaches " +
                   addressText(outcome.reach) + "; the application area is 0x8000..0x9E3F.";
        case LoadStatus::noProgramData:
            return "Error: " + name + " holds no program data at 0x8000..0x9E3F" +
                   "\n  The file is empty or its program lies elsewhere: link the program for 0x8000.";
        case LoadStatus::loaded:
        case LoadStatus::readFailed:
        case LoadStatus::closeFailed:
            break;
    }
    return {};
}

std::string uploadFailureMessage(const std::string& portName, const UploadOutcome& outcome,
                                 const std::string& sharedPortHint) {
    const std::string hint = sharedPortHint.empty() ? std::string() : "\n" + sharedPortHint;
    switch (outcome.status) {
        case UploadStatus::noAnswer:
            return "Error: no answer from the bootloader on " + portName +
                   "\n  Is the board connected to this port, is its bootloader installed,"
                   "\n  and do the adapter's DTR and RTS lines reach its reset?" + hint;
        case UploadStatus::notAcknowledged:
            return "Error: block " + std::to_string(outcome.block) + " of " + std::to_string(outcome.blockCount) +
                   " was not acknowledged" +
                   "\n  The board stopped answering while its flash was written: check its power supply and the"
                   "\n  cable (a short one, GND connected), then upload again." + hint;
        case UploadStatus::targetKeepsSending:
            return "Error: the target on " + portName + " keeps sending; its input was not empty after " +
                   std::to_string(drainBoundSeconds) + " s" +
                   "\n  A program on the board talks without a break and the board was not restarted into its"
                   "\n  bootloader: check that DTR or RTS reaches NRST (through 100 nF), or press the board's"
                   "\n  reset button just as the upload starts.";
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
