// Which adapters run the line at 250,000 baud exactly: the kernel's driver
// behind the port tells the chip.
#pragma once

#include <string>

// True when the device `portName` names is an adapter whose divider gives
// 250,000 baud without error: a CH340 (ch341-uart), a CP210x (cp210x) or an
// FTDI chip (ftdi_sio), by its driver in sysRoot/class/tty/NAME/device/driver.
bool adapterRunsAtQuarterMegabaud(const std::string& portName, const std::string& sysRoot = "/sys");
