#include "link/port_instance.h"

std::optional<SerialPort> serialPort;

void createSerialPort() {
    serialPort.emplace();
    serialPort->setRaiseExcept(false);
    // No lock file: none is created, and none held by another program is
    // looked for.
    serialPort->setLinuxLock(false);
    // While this run holds the port nobody else may open it: two uploads at
    // once would interleave their bytes in the board's flash.
    serialPort->setExclusive(true);
}

void releasePort() {
    if (!serialPort) return;
    serialPort->release();
    serialPort.reset();
}
