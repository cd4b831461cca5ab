#include "system/adapter_speed.h"

#include <filesystem>
#include <system_error>

bool adapterRunsAtQuarterMegabaud(const std::string& portName, const std::string& sysRoot) {
    std::error_code error;
    // /dev/serial/by-id/... names are links to the tty itself.
    const std::filesystem::path device = std::filesystem::canonical(portName, error);
    if (error) return false;
    const std::filesystem::path driver = std::filesystem::read_symlink(
        std::filesystem::path(sysRoot) / "class/tty" / device.filename() / "device/driver", error);
    if (error) return false;
    // Their dividers make 250,000 exactly (an FT232R's 3 MHz / 12, a CH340's
    // 12 MHz / 48, a CP2102's table); PL2303 and CDC-ACM devices vary by
    // chip, and a pseudo-terminal has no driver to ask.
    const std::string name = driver.filename().string();
    return name == "ch341-uart" || name == "cp210x" || name == "ftdi_sio";
}
