#include "app/port_setup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/command_line.h"
#include "app/port_messages.h"
#include "app/remote_port_messages.h"
#include "system/port_survey.h"
#include "app/run_end.h"
#include "console/console_output.h"
#include "link/line_routines.h"
#include "link/port_instance.h"
#include "link/rfc2217_address.h"
#include "link/rfc2217_port.h"

std::string sharedPortHint;
SerialPort::LowLatency lowLatency = SerialPort::LowLatency::notOffered;

namespace {

constexpr int lineBaud = 57600;
constexpr int dataBits = 8;
constexpr char parityLetter = 'N';
constexpr int twoStopBits = 1;
// Only what is already there needs to go before the reset; a running program
// that keeps talking is silenced by the reset itself, and the drain after it
// has the full bound.
constexpr int staleInputBoundMs = 200;

// Where the adapter list is read from. The tests point these at a tree of
// their own; they change only what a port error lists, never what is opened.
std::string rootFromEnvironment(const char* name, const char* standard) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : standard;
}

// A port on another machine: the connection, the server's answers and its
// modem lines, each failure with the server's own words where it gave any.
// Nothing reaches the board before all of it worked.
void openRemotePort(const std::string& name) {
    createSerialPort(name);
    auto& port = static_cast<Rfc2217Port&>(*serialPort);
    port.openPort(name);
    if (!port.isOpen()) failRun(remotePortFailureMessage(name, port.failure()));
    port.configureLine(lineBaud, dataBits, parityLetter, twoStopBits, false, false);
    if (!port.lineConfigured()) failRun(remotePortFailureMessage(name, port.failure()));
    // Both lines or the button: the run goes on, with the warning of a port
    // without modem lines. One named line that cannot move restarts nothing.
    if (!port.modemLinesWork() && (resetMode == ResetMode::dtrOnly || resetMode == ResetMode::rtsOnly)) {
        failRun(remoteNoModemLinesMessage(name, resetMode));
    }
}

}  // namespace

std::string openFailureMessage(const std::string& portName, int errnum) {
    if (errnum == EBUSY) return busyPortMessage(portName, findPortHolders(portName, ::getpid()));
    std::string message = "Error: cannot open port " + portName + ": " + std::strerror(errnum);
    std::string more;
    if (errnum == EACCES || errnum == EPERM) more = permissionHint(portName, readPortAccess(portName));
    if (errnum == ENOENT || errnum == ENODEV || errnum == ENXIO) {
        more = adapterListText(listSerialAdapters(rootFromEnvironment("CORVEX_TEST_SYS_ROOT", "/sys"),
                                                  rootFromEnvironment("CORVEX_TEST_DEV_ROOT", "/dev")));
    }
    if (!more.empty()) message += "\n" + more;
    return message;
}

std::string configureFailureMessage(const std::string& portName, int errnum) {
    if (errnum == ENOTTY) {
        return "Error: " + portName + " is not a serial port" +
               "\n  Name the adapter's device first (e.g. /dev/ttyUSB0), then the HEX file.";
    }
    return "Error: cannot configure port " + portName + ": " + std::strerror(errnum) +
           "\n  The driver refused 57600 baud, 8N2: is it a serial adapter?";
}

void openConfiguredPort(const std::string& portName) {
    if (isRemotePortName(portName)) {
        openRemotePort(portName);
        return;
    }
    if (isOwnTerminal(portName)) {
        failRun("Error: " + portName + " is this terminal, not a serial adapter" +
                "\n  Name the adapter's device instead; ls /dev/serial/by-id/ lists them.");
    }
    createSerialPort(portName);
    serialPort->openPort(portName);
    // `flock PORT stm8_corvex PORT app.ihx`, the usual way to keep two
    // uploads apart, holds the lock for us: go on without taking it again.
    // Any other holder is refused.
    if (!serialPort->isOpen() && serialPort->lastError() == EBUSY && lockHeldForUs(portName, ::getpid())) {
        serialPort->setLockHeldByCaller(true);
        serialPort->openPort(portName);
    }
    if (!serialPort->isOpen()) failRun(openFailureMessage(portName, serialPort->lastError()));
    serialPort->configureLine(lineBaud, dataBits, parityLetter, twoStopBits, false, false);
    if (!serialPort->lineConfigured()) failRun(configureFailureMessage(portName, serialPort->lastError()));
    lowLatency = serialPort->requestLowLatency();
    // Whoever had the device open before us keeps it: a terminal program left
    // running would take the bootloader's answers. Said before anything else.
    sharedPortHint = sharedPortWarning(portName, findPortHolders(portName, ::getpid()));
    if (!sharedPortHint.empty()) writeLine(sharedPortHint);
}

void drainStaleInput() {
    [[maybe_unused]] const bool quiet = drainInput(staleInputBoundMs);
}
