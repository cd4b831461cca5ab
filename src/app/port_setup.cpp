#include "app/port_setup.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <vector>

#include "app/run_end.h"
#include "link/line_routines.h"
#include "link/port_instance.h"

namespace {

constexpr int lineSpeed = 57600;
constexpr int dataBits = 8;
constexpr char parityLetter = 'N';
constexpr int twoStopBits = 1;
constexpr int staleInputBoundMs = 2000;

std::string groupOwning(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return {};
    std::vector<char> scratch(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(info.st_gid, &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) {
        return std::to_string(info.st_gid);
    }
    return found->gr_name;
}

}  // namespace

std::string openFailureMessage(const std::string& portName, int errnum) {
    std::string message = "Error: cannot open port " + portName + ": " + std::strerror(errnum);
    if (errnum == EACCES || errnum == EPERM) {
        const std::string group = groupOwning(portName);
        if (!group.empty()) {
            message += "\n  Hint: add your user to group " + group + " (sudo usermod -aG " + group +
                       " $USER), then log in again";
        }
    }
    return message;
}

void openConfiguredPort(const std::string& portName) {
    createSerialPort();
    serialPort->openPort(portName);
    if (!serialPort->isOpen()) failRun(openFailureMessage(portName, serialPort->lastError()));
    serialPort->configureLine(lineSpeed, dataBits, parityLetter, twoStopBits, false, false);
    if (!serialPort->lineConfigured()) {
        const int err = serialPort->lastError();
        if (err == ENOTTY) failRun("Error: " + portName + " is not a serial port");
        failRun("Error: cannot configure port " + portName + ": " + std::strerror(err));
    }
}

void drainStaleInput(const std::string& portName) {
    if (!drainInput(staleInputBoundMs)) failRun(targetKeepsSendingMessage(portName, staleInputBoundMs));
}
