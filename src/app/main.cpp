// stm8_corvex: writes an Intel HEX program into an STM8 through its serial
// bootloader. One pass: arguments, port, stale input, file, upload, release.
#include "app/command_line.h"
#include "app/port_setup.h"
#include "app/run_end.h"
#include "app/signals.h"
#include "console/console_output.h"
#include "image/hex_loader.h"
#include "link/port_instance.h"
#include "link/upload.h"

int main(int argc, char** argv) {
    installSignalHandlers();
    if (!readCommandLine(argc, argv)) {
        writeText(usageText());
        endRun(exitUsage);
    }
    openConfiguredPort(portName);
    drainStaleInput(portName);
    loadHexFile(fileName);
    uploadImage(portName, showBar);
    releasePort();
    endRun(exitSuccess);
}
