#include "link/port_instance.h"

std::optional<SerialPort> serialPort;

void createSerialPort() {
    serialPort.emplace();
    serialPort->setRaiseExcept(false);
    // No lock: another program may hold the device at the same time, as
    // terminal programs commonly do while a board is being developed.
    serialPort->setLinuxLock(false);
}

void releasePort() {
    if (!serialPort) return;
    serialPort->release();
    serialPort.reset();
}
