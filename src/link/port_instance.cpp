#include "link/port_instance.h"

#include <csignal>

#include "link/rfc2217_address.h"
#include "link/rfc2217_port.h"
#include "link/serial_posix.h"

std::unique_ptr<SerialPort> serialPort;

void createSerialPort(const std::string& name) {
    if (isRemotePortName(name)) {
        // The server admits one client at a time: no lock of ours applies.
        serialPort = std::make_unique<Rfc2217Port>();
        serialPort->setRaiseExcept(false);
        return;
    }
    serialPort = std::make_unique<PosixSerialPort>();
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
    // A signal in the middle would find the port half released: its handler
    // sees no open port any more, while the lines may still be up. Held
    // back, it comes once the release is done.
    sigset_t all{};
    sigset_t before{};
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    serialPort->release();
    serialPort.reset();
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void releaseOpenPortFromSignalHandler() {
    releasePosixPortFromSignalHandler();
    releaseRemotePortFromSignalHandler();
}
