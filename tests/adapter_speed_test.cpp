// Which adapters get 250,000 baud: by the driver behind the tty, in a small
// sysfs tree of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/case_name.h"
#include "support/process.h"
#include "system/adapter_speed.h"

namespace {

struct DriverCase {
    const char* what;
    const char* driver;  // nullptr: the tty has no device behind it
    bool fast;
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.what; }

class AdapterSpeed : public testing::TestWithParam<DriverCase> {};

TEST_P(AdapterSpeed, ComesFromTheDriverBehindTheTty) {
    namespace fs = std::filesystem;
    const DriverCase& c = GetParam();
    TempDir root;
    const fs::path dev = fs::path(root.path()) / "dev";
    const fs::path sys = fs::path(root.path()) / "sys";
    fs::create_directories(dev / "serial/by-id");
    root.write("dev/ttyUSB0", "");
    // The name users copy from by-id is a link to the tty.
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-maker-if00-port0");
    fs::create_directories(sys / "class/tty/ttyUSB0/device");
    if (c.driver != nullptr) {
        fs::create_directories(sys / "bus/usb-serial/drivers" / c.driver);
        fs::create_directory_symlink(sys / "bus/usb-serial/drivers" / c.driver, sys / "class/tty/ttyUSB0/device/driver");
    }
    EXPECT_EQ(adapterRunsAtQuarterMegabaud((dev / "ttyUSB0").string(), sys.string()), c.fast);
    EXPECT_EQ(adapterRunsAtQuarterMegabaud((dev / "serial/by-id/usb-maker-if00-port0").string(), sys.string()), c.fast);
}

INSTANTIATE_TEST_SUITE_P(Drivers, AdapterSpeed,
                         testing::Values(DriverCase{"CH340", "ch341-uart", true}, DriverCase{"CP210x", "cp210x", true},
                                         DriverCase{"FTDI", "ftdi_sio", true}, DriverCase{"PL2303", "pl2303", false},
                                         DriverCase{"CDC-ACM", "cdc_acm", false},
                                         DriverCase{"no device behind it", nullptr, false}),
                         NameByWhat());

TEST(AdapterSpeed, APseudoTerminalOrAMissingPortStaysAt57600) {
    EXPECT_FALSE(adapterRunsAtQuarterMegabaud("/dev/ptmx"));
    EXPECT_FALSE(adapterRunsAtQuarterMegabaud("/nonexistent/ttyUSB9"));
}

}  // namespace
