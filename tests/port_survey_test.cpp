// The port survey on fake /proc, /sys and /dev trees and on the real /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/port_survey.h"
#include "support/case_name.h"
#include "support/process.h"
#include "support/pty_target.h"

namespace fs = std::filesystem;

namespace {

void makeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void makeLink(const fs::path& link, const std::string& target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Runs body in a child process (whose privileges it may change) and returns
// what body returned.
std::string inChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        const std::string result = body();
        [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

std::string pidsOf(const std::vector<PortHolder>& holders) {
    std::string text;
    for (const PortHolder& h : holders) text += std::to_string(h.pid) + ":" + h.name + " ";
    return text;
}

// A fake /proc: pid folders with an fd folder of links and a comm file.
class PortSurveyFakeProc : public testing::Test {
protected:
    void process(const std::string& pid, const std::vector<std::string>& fdTargets, const char* comm) {
        const fs::path folder = proc / pid;
        fs::create_directories(folder / "fd");
        for (std::size_t i = 0; i < fdTargets.size(); ++i) {
            fs::create_symlink(fdTargets[i], folder / "fd" / std::to_string(i));
        }
        if (comm != nullptr) makeFile(folder / "comm", comm);
    }

    TempDir dir;
    PtyTarget pty;  // its slave side plays the adapter
    fs::path proc = fs::path(dir.path()) / "proc";
};

TEST_F(PortSurveyFakeProc, ListsEveryOtherHolderOnceSortedByPid) {
    const std::string port = pty.path();
    const std::string plainFile = dir.write("plain.txt", "x");
    process("4000", {"/dev/null", plainFile, dir.path() + "/gone", "socket:[12345]"}, "bash\n");
    process("300", {"/dev/null", port, port}, "minicom\n");
    process("20", {port}, "screen\n");
    process("77", {port}, "stm8_corvex\n");       // the caller itself
    process("55", {port}, nullptr);                // ended between its fd folder and its name
    process("self", {port}, "not a pid\n");
    process("12abc", {port}, "not a pid\n");
    fs::create_directories(proc / "9");            // no fd folder: a kernel thread, or already gone
    makeFile(proc / "uptime", "1.0 1.0\n");

    const std::vector<PortHolder> holders = findPortHolders(port, 77, proc.string());
    EXPECT_EQ(pidsOf(holders), "20:screen 300:minicom ");
}

TEST_F(PortSurveyFakeProc, TheDeviceMayBeNamedThroughALink) {
    // A by-id name is a link to the tty; the processes hold the tty itself.
    process("31", {pty.path()}, "picocom\n");
    const fs::path byId = fs::path(dir.path()) / "by-id" / "usb-FTDI_FT232R_USB_UART_A12345-if00-port0";
    makeLink(byId, pty.path());
    EXPECT_EQ(pidsOf(findPortHolders(byId.string(), 1, proc.string())), "31:picocom ");
}

TEST_F(PortSurveyFakeProc, OnlyACharacterDeviceHasHolders) {
    // Regular files all carry device number 0: without the type check every
    // process with a file open would hold a "device" named by a plain file.
    const std::string file = dir.write("image.ihx", ":00000001FF\n");
    const std::string other = dir.write("other.txt", "x");
    process("40", {file, other}, "cat\n");
    process("41", {pty.path()}, "screen\n");
    EXPECT_TRUE(findPortHolders(file, 1, proc.string()).empty());
    EXPECT_TRUE(findPortHolders(dir.path(), 1, proc.string()).empty());
    EXPECT_TRUE(findPortHolders(dir.path() + "/missing", 1, proc.string()).empty());
    EXPECT_TRUE(findPortHolders(pty.path(), 1, dir.path() + "/no-proc-here").empty());
}

TEST_F(PortSurveyFakeProc, AnFdFolderThatMayNotBeReadIsSkipped) {
    process("100", {pty.path()}, "screen\n");
    process("200", {pty.path()}, "someone-elses\n");
    process("300", {pty.path()}, "minicom\n");
    fs::permissions(proc / "200" / "fd", fs::perms::none);
    // Root reads any folder: the scan runs as an ordinary user then.
    const std::string found = inChild([&] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0)) {
            return std::string("could not drop root");
        }
        return pidsOf(findPortHolders(pty.path(), 1, proc.string()));
    });
    EXPECT_EQ(found, "100:screen 300:minicom ");
    fs::permissions(proc / "200" / "fd", fs::perms::owner_all);
}

// The real /proc: a child process holds the pty's slave side, as a terminal
// program would hold an adapter.
TEST(PortSurveyRealProc, FindsAChildHoldingAPtyAndNotItself) {
    PtyTarget pty;
    int ready[2];
    int stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(stop[1]);
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
        [[maybe_unused]] const int second = ::dup(fd);
        ::prctl(PR_SET_NAME, "corvex-holder", 0, 0, 0);
        char c = fd >= 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
        n = ::read(stop[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    // This process holds it as well; it is the caller and left out.
    const int mine = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(mine, 0);

    EXPECT_EQ(pidsOf(findPortHolders(pty.path(), ::getpid())), std::to_string(child) + ":corvex-holder ");
    std::string myName = readFile("/proc/self/comm");
    myName.pop_back();
    EXPECT_EQ(pidsOf(findPortHolders(pty.path(), child)), std::to_string(::getpid()) + ":" + myName + " ");

    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(findPortHolders(pty.path(), ::getpid()).empty());
    ::close(mine);
    ::close(ready[0]);
}

// A fake /sys and /dev as a machine with USB adapters and built-in UARTs has
// them.
class PortSurveyFakeSys : public testing::Test {
protected:
    // A tty whose class entry links to devicesPath/tty/name, with the given
    // device link ("" for none) and, unless told otherwise, a node in /dev
    // (a plain file: the survey never opens it).
    fs::path tty(const std::string& name, const std::string& devicesPath, const std::string& deviceLink,
                 bool node = true) {
        const fs::path folder = sys / "devices" / devicesPath / "tty" / name;
        fs::create_directories(folder);
        if (!deviceLink.empty()) fs::create_symlink(deviceLink, folder / "device");
        makeLink(sys / "class" / "tty" / name, "../../devices/" + devicesPath + "/tty/" + name);
        if (node) makeFile(dev / name, "");
        return folder;
    }
    void usbDevice(const std::string& path, const char* maker, const char* product, const char* vendor,
                   const char* productId) {
        const fs::path folder = sys / "devices" / path;
        fs::create_directories(folder);
        if (maker != nullptr) makeFile(folder / "manufacturer", maker);
        if (product != nullptr) makeFile(folder / "product", product);
        makeFile(folder / "idVendor", vendor);
        makeFile(folder / "idProduct", productId);
    }
    void byId(const std::string& name, const std::string& target) {
        makeLink(dev / "serial" / "by-id" / name, target);
    }

    TempDir dir;
    fs::path sys = fs::path(dir.path()) / "sys";
    fs::path dev = fs::path(dir.path()) / "dev";
};

TEST_F(PortSurveyFakeSys, ListsAdaptersAndRealUartsWithTheirNames) {
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    usbDevice(hub, "Linux 6.1.0 xhci-hcd\n", "xHCI Host Controller\n", "1d6b\n", "0002\n");
    usbDevice(hub + "/1-2", "FTDI\n", "FT232R USB UART\n", "0403\n", "6001\n");
    tty("ttyUSB0", hub + "/1-2/1-2:1.0/ttyUSB0", "../../../ttyUSB0");
    usbDevice(hub + "/1-3", "STMicroelectronics\n", "STM32 Virtual ComPort\n", "0483\n", "5740\n");
    tty("ttyACM0", hub + "/1-3/1-3:1.0", "../../../1-3:1.0");
    // No strings at all: the hub above has some, and they are not this
    // adapter's.
    usbDevice(hub + "/1-4", nullptr, nullptr, "1a86\n", "7523\n");
    tty("ttyUSB10", hub + "/1-4/1-4:1.0/ttyUSB10", "../../../ttyUSB10");
    usbDevice(hub + "/1-5", nullptr, "USB2.0-Serial\n", "1a86\n", "7523\n");
    tty("ttyUSB2", hub + "/1-5/1-5:1.0/ttyUSB2", "../../../ttyUSB2");
    // Unplugged while the list was read: its device is gone.
    tty("ttyUSB3", hub + "/1-6/1-6:1.0/ttyUSB3", "../../../ttyUSB3-gone");
    // The kernel has it, but this /dev has no node for it.
    usbDevice(hub + "/1-8", "FTDI\n", "FT231X USB UART\n", "0403\n", "6015\n");
    tty("ttyUSB4", hub + "/1-8/1-8:1.0/ttyUSB4", "../../../ttyUSB4", false);
    // A UART the kernel found, one legacy placeholder, and a PL011.
    makeFile(tty("ttyS0", "pnp0/00:04/00:04:0/00:04:0.0", "../../../00:04:0.0") / "type", "4\n");
    makeFile(tty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", "../../../serial8250:0.1") / "type",
             "0\n");
    makeLink(sys / "devices/platform/serial8250/serial8250:0/serial8250:0.1/driver",
             "../../../../bus/serial-base/drivers/port");
    makeFile(tty("ttyAMA0", "platform/fe201000.serial", "../../../fe201000.serial") / "type", "83\n");
    // Not hardware, or not a name that is listed.
    tty("tty0", "virtual/tty", "");
    tty("ttyS2", "virtual/tty", "");
    tty("ttyprintk", "virtual/tty", "");
    tty("ttyUSB", hub + "/1-7/1-7:1.0/ttyUSB", "../../../ttyUSB");
    byId("usb-FTDI_FT232R_USB_UART_A12345-if00-port0", "../../ttyUSB0");
    byId("usb-STMicroelectronics_STM32_Virtual_ComPort_6D8E-if00", "../../ttyACM0");
    byId("usb-1a86_USB_Serial-if00-port0", "../../ttyUSB10");
    byId("usb-Another_name_for_the_same-if00-port0", "../../ttyUSB10");

    std::string listed;
    for (const SerialAdapter& a : listSerialAdapters(sys.string(), dev.string())) {
        listed += a.device.substr(dev.string().size()) + " | " + a.description + " | " + a.byId + "\n";
    }
    EXPECT_EQ(listed,
              "/ttyACM0 | STMicroelectronics STM32 Virtual ComPort"
              " | usb-STMicroelectronics_STM32_Virtual_ComPort_6D8E-if00\n"
              "/ttyAMA0 | built-in serial port | \n"
              "/ttyS0 | built-in serial port | \n"
              "/ttyUSB0 | FTDI FT232R USB UART | usb-FTDI_FT232R_USB_UART_A12345-if00-port0\n"
              "/ttyUSB2 | USB2.0-Serial | \n"
              "/ttyUSB10 | USB device 1a86:7523 | usb-1a86_USB_Serial-if00-port0\n");
}

TEST_F(PortSurveyFakeSys, NothingPluggedInListsNothing) {
    EXPECT_TRUE(listSerialAdapters(sys.string(), dev.string()).empty());
    tty("tty1", "virtual/tty", "");
    makeFile(tty("ttyS3", "platform/serial8250/serial8250:0/serial8250:0.3", "../../../serial8250:0.3") / "type",
             "0\n");
    byId("usb-left-over-link", "../../ttyUSB0");
    EXPECT_TRUE(listSerialAdapters(sys.string(), dev.string()).empty());
}

TEST(PortSurveyRealSys, ListsOnlyDevicesThatExist) {
    // Whatever this machine has: every listed name is a character device.
    for (const SerialAdapter& adapter : listSerialAdapters()) {
        struct stat info{};
        EXPECT_EQ(::stat(adapter.device.c_str(), &info), 0) << adapter.device;
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << adapter.device;
    }
}

struct DescriptionCase {
    const char* what;
    const char* maker;
    const char* product;
    const char* vendorId;
    const char* productId;
    const char* description;
};

void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.what; }

class PortSurveyUsbDescription : public testing::TestWithParam<DescriptionCase> {};

TEST_P(PortSurveyUsbDescription, ReadsAsAPersonWouldSayIt) {
    const DescriptionCase& c = GetParam();
    EXPECT_EQ(usbDescription(c.maker, c.product, c.vendorId, c.productId), c.description);
}

INSTANTIATE_TEST_SUITE_P(
    PortSurvey, PortSurveyUsbDescription,
    testing::Values(
        DescriptionCase{"maker and product", "FTDI", "FT232R USB UART", "0403", "6001", "FTDI FT232R USB UART"},
        DescriptionCase{"product already starts with the maker", "Arduino", "Arduino Uno", "2341", "0043",
                        "Arduino Uno"},
        DescriptionCase{"maker found in any letter case", "FTDI", "ftdi USB serial", "0403", "6001", "ftdi USB serial"},
        DescriptionCase{"product shorter than the maker", "STMicroelectronics", "STM", "0483", "5740",
                        "STMicroelectronics STM"},
        DescriptionCase{"line ends and padding removed", " Prolific Technology Inc. \n", "USB-Serial Controller \n",
                        "067b", "2303", "Prolific Technology Inc. USB-Serial Controller"},
        DescriptionCase{"product only", "", "USB2.0-Serial\n", "1a86", "7523", "USB2.0-Serial"},
        DescriptionCase{"maker only", "Silicon Labs\n", "  \n", "10c4", "ea60", "Silicon Labs"},
        DescriptionCase{"no strings: the ids", "", "", "1a86\n", "7523\n", "USB device 1a86:7523"},
        DescriptionCase{"nothing at all", "", "", "", "", ""}),
    NameByWhat());

// Ownership facts on real files.
class PortSurveyAccess : public testing::Test {
protected:
    TempDir dir;
    std::string file = dir.write("device", "");
};

TEST_F(PortSurveyAccess, MissingDeviceIsNotKnown) {
    EXPECT_FALSE(readPortAccess(dir.path() + "/missing").known);
}

TEST_F(PortSurveyAccess, ReadsOwnerGroupAndModeThroughALink) {
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const PortAccess access = readPortAccess(link);
    ASSERT_TRUE(access.known);
    EXPECT_EQ(access.mode, static_cast<mode_t>(S_IFREG | 0640));
    EXPECT_EQ(access.ownerId, ::geteuid());
    EXPECT_TRUE(access.userIsOwner);
    EXPECT_EQ(access.groupId, ::getegid());
    EXPECT_TRUE(access.processHasGroup);
    const passwd* me = ::getpwuid(::geteuid());
    if (me != nullptr) {
        EXPECT_EQ(access.ownerName, me->pw_name);
        // The primary group counts as membership.
        if (me->pw_gid == ::getegid()) {
            EXPECT_TRUE(access.userInGroup);
        }
    }
}

TEST_F(PortSurveyAccess, DevNullBelongsToRoot) {
    const PortAccess access = readPortAccess("/dev/null");
    ASSERT_TRUE(access.known);
    EXPECT_TRUE(S_ISCHR(access.mode));
    EXPECT_EQ(access.ownerId, 0u);
    EXPECT_EQ(access.ownerName, "root");
    EXPECT_TRUE(access.groupIsRoot);
    EXPECT_EQ(access.groupName, "root");
}

std::string accessText(const PortAccess& a) {
    return a.ownerName + ":" + a.groupName + " owner=" + std::to_string(a.userIsOwner) + " database=" +
           std::to_string(a.userInGroup) + " process=" + std::to_string(a.processHasGroup) +
           " root=" + std::to_string(a.groupIsRoot);
}

// The group database and what the process carries are separate facts: a
// login that predates a new group has the one and lacks the other. Changing
// the process's groups needs root.
TEST_F(PortSurveyAccess, DatabaseAndProcessGroupsAreToldApart) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the process's groups needs root";
    const passwd* me = ::getpwuid(0);
    ASSERT_NE(me, nullptr);
    // Unknown ids: named by their numbers, in nobody's groups.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4243), 0);
    EXPECT_EQ(accessText(readPortAccess(file)), "4242:4243 owner=0 database=0 process=0 root=0");
    // Carried by the process (a newgrp, say) but not in the database.
    EXPECT_EQ(inChild([&] {
                  const gid_t extra = 4243;
                  if (::setgroups(1, &extra) != 0) return std::string("setgroups failed");
                  return accessText(readPortAccess(file));
              }),
              "4242:4243 owner=0 database=0 process=1 root=0");
    // In the database (root's primary group) but not carried any more.
    ASSERT_EQ(::chown(file.c_str(), 4242, me->pw_gid), 0);
    const std::string groupName = ::getgrgid(me->pw_gid) != nullptr ? ::getgrgid(me->pw_gid)->gr_name : "?";
    EXPECT_EQ(inChild([&] {
                  if (::setgroups(0, nullptr) != 0 || ::setresgid(4244, 4244, 4244) != 0) {
                      return std::string("setresgid failed");
                  }
                  return accessText(readPortAccess(file));
              }),
              "4242:" + groupName + " owner=0 database=1 process=0 root=" + std::to_string(me->pw_gid == 0));
}

}  // namespace
