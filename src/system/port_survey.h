// What the system can tell about a serial port without opening it: which
// other processes hold it, which adapters are plugged in, and the ownership
// facts behind a refused open. Every read here goes to /proc, /sys, /dev or
// the user and group databases, never to a device itself; whatever cannot be
// read is left out, so a caller always gets a value and never an error.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct PortHolder {
    pid_t pid;
    std::string name;  // the process's command name, as /proc/<pid>/comm gives it
};

// Every process but `self` with a descriptor on the same character device as
// devicePath (same device number, so another name of it, a by-id link, say,
// counts too). Sorted by pid, each process once. Processes that cannot be
// looked into (another user's, when not root) or that end during the scan
// are left out. Empty when devicePath is no character device.
std::vector<PortHolder> findPortHolders(const std::string& devicePath, pid_t self,
                                        const std::string& procRoot = "/proc");

// True when the advisory lock on devicePath is held on this process's
// behalf: by one of its ancestors (`flock -o PORT stm8_corvex ...`), per
// procRoot/locks, or through a descriptor it inherited (`flock PORT ...`,
// `(flock 9; stm8_corvex ...) 9>PORT`).
bool lockHeldForUs(const std::string& devicePath, pid_t self, const std::string& procRoot = "/proc");

// True when devicePath is the terminal the user works in: the process's
// controlling terminal (/dev/tty among its names) or the terminal on its
// standard input, output or error. Opening it would send the command byte to
// the screen and leave the terminal at 57600 baud, raw.
bool isOwnTerminal(const std::string& devicePath, const std::string& procRoot = "/proc");

// The process's ancestors (parent first, up to pid 1), from procRoot.
std::vector<pid_t> ancestorsOf(pid_t pid, const std::string& procRoot = "/proc");

struct SerialAdapter {
    std::string device;       // devRoot + "/ttyUSB0"
    std::string description;  // see usbDescription; "built-in serial port" for a UART of the machine
    std::string byId;         // its name in devRoot/serial/by-id, "" when it has none
};

// The serial ports of this machine that an STM8 board could hang on: every
// ttyUSB* and ttyACM* with a device behind it, and the built-in ttyS* and
// ttyAMA* ports the kernel found a UART for (the legacy ttyS* placeholders,
// whose port type reads 0, are left out). Only ttys with a node in devRoot
// are listed. Sorted by name, numbers in numeric order (ttyUSB2 before
// ttyUSB10).
std::vector<SerialAdapter> listSerialAdapters(const std::string& sysRoot = "/sys",
                                              const std::string& devRoot = "/dev");

// The adapter among `adapters` that is the device portName names (the same
// file, a by-id link to it, or the same device number), or nothing.
const SerialAdapter* adapterOf(const std::string& portName, const std::vector<SerialAdapter>& adapters);

// A USB device as a person recognises it, from its sysfs strings (surrounding
// blanks and line ends removed): "FTDI FT232R USB UART"; the product alone
// when it already starts with the maker's name; whichever of the two exists;
// "USB device 0403:6001" when the device has no strings at all.
std::string usbDescription(std::string_view maker, std::string_view product, std::string_view vendorId,
                           std::string_view productId);

// The facts a hint for a refused open rests on.
struct PortAccess {
    bool known = false;             // false: the device could not be looked at (stat failed)
    mode_t mode = 0;                // st_mode: file type and permission bits
    uid_t ownerId = 0;
    std::string ownerName;          // the owner's user name, or its number when the database has none
    gid_t groupId = 0;
    std::string groupName;          // the group's name, or its number when the database has none
    bool groupIsRoot = false;       // the device's group is gid 0
    bool userIsOwner = false;       // the effective user owns the device
    bool userInGroup = false;       // the group database puts the effective user in the group
    bool processHasGroup = false;   // this process carries the group now (effective or supplementary)
};

// The facts for devicePath (symbolic links followed) and the effective user.
PortAccess readPortAccess(const std::string& devicePath);
