// The texts about refused, busy and shared ports and the adapter list, from
// fixed facts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/port_messages.h"
#include "support/case_name.h"

namespace {

struct HintCase {
    const char* what;
    PortAccess access;
    std::string hint;
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.what; }

// A character device with the given mode, owner and group; the flags say
// what the user has.
PortAccess device(mode_t permissions, uid_t owner, const char* ownerName, gid_t group, const char* groupName) {
    PortAccess access;
    access.known = true;
    access.mode = S_IFCHR | permissions;
    access.ownerId = owner;
    access.ownerName = ownerName;
    access.groupId = group;
    access.groupName = groupName;
    access.groupIsRoot = group == 0;
    return access;
}

PortAccess inDatabase(PortAccess access) {
    access.userInGroup = true;
    return access;
}

PortAccess carried(PortAccess access) {
    access.processHasGroup = true;
    return access;
}

PortAccess owned(PortAccess access) {
    access.userIsOwner = true;
    return access;
}

const std::string P = "/dev/ttyUSB0";

class PortMessagesPermissionHint : public testing::TestWithParam<HintCase> {};

TEST_P(PortMessagesPermissionHint, SaysWhatWouldLetTheUserIn) {
    const HintCase& c = GetParam();
    EXPECT_EQ(permissionHint(P, c.access), c.hint);
}

INSTANTIATE_TEST_SUITE_P(
    PortMessages, PortMessagesPermissionHint,
    testing::Values(
        HintCase{"not in the group", device(0660, 0, "root", 20, "dialout"),
                 "  Add your user to group dialout (as root: usermod -aG dialout $USER),\n"
                 "  then log in again."},
        HintCase{"the group is named as the device has it", device(0660, 0, "root", 14, "uucp"),
                 "  Add your user to group uucp (as root: usermod -aG uucp $USER),\n"
                 "  then log in again."},
        HintCase{"joined, but this login predates it", inDatabase(device(0660, 0, "root", 20, "dialout")),
                 "  You are in group dialout, but this login started before you joined it:\n"
                 "  log in again (or run newgrp dialout in this shell)."},
        HintCase{"carried, and the group may read and write",
                 carried(inDatabase(device(0660, 0, "root", 20, "dialout"))),
                 "  You are in group dialout, and its mode crw-rw---- (0660) lets the group\n"
                 "  read and write /dev/ttyUSB0: something else refuses the open (an ACL,\n"
                 "  a security module or a container's device rules)."},
        HintCase{"carried, but the group may only read", carried(device(0640, 0, "root", 20, "dialout")),
                 "  You are in group dialout, but its mode crw-r----- (0640) does not let the\n"
                 "  group read and write /dev/ttyUSB0."},
        HintCase{"root's own device", device(0600, 0, "root", 0, "root"),
                 "  Only root may open /dev/ttyUSB0: mode crw------- (0600), owner root,\n"
                 "  group root. A udev rule can give it to group dialout\n"
                 "  (GROUP=\"dialout\", MODE=\"0660\"), or run the tool as root."},
        HintCase{"group root with group access is still not a group to join", device(0660, 0, "root", 0, "root"),
                 "  Only root may open /dev/ttyUSB0: mode crw-rw---- (0660), owner root,\n"
                 "  group root. A udev rule can give it to group dialout\n"
                 "  (GROUP=\"dialout\", MODE=\"0660\"), or run the tool as root."},
        HintCase{"a group without access is no group to join", device(0600, 0, "root", 20, "dialout"),
                 "  Only root may open /dev/ttyUSB0: mode crw------- (0600), owner root,\n"
                 "  group dialout. A udev rule can give it to group dialout\n"
                 "  (GROUP=\"dialout\", MODE=\"0660\"), or run the tool as root."},
        HintCase{"another user's device", device(0600, 1000, "alice", 0, "root"),
                 "  Only alice (and root) may open /dev/ttyUSB0: mode crw------- (0600),\n"
                 "  owner alice, group root. Run the tool as alice or as root."},
        HintCase{"the user's own device", owned(device(0400, 1000, "bob", 20, "dialout")),
                 "  You own /dev/ttyUSB0, and still it was refused: its mode is cr-------- (0400)."},
        HintCase{"facts unknown: no hint", PortAccess{}, ""},
        HintCase{"a group name with a control character", device(0660, 0, "root", 20, "dial\x1b[2Jout"),
                 "  Add your user to group dial?[2Jout (as root: usermod -aG dial?[2Jout $USER),\n"
                 "  then log in again."}),
    NameByWhat());

struct HolderCase {
    const char* what;
    std::vector<PortHolder> holders;
    std::string busy;
    std::string warning;
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.what; }

class PortMessagesHolders : public testing::TestWithParam<HolderCase> {};

TEST_P(PortMessagesHolders, NameEveryHolder) {
    const HolderCase& c = GetParam();
    EXPECT_EQ(busyPortMessage(P, c.holders), c.busy);
    EXPECT_EQ(sharedPortWarning(P, c.holders), c.warning);
}

INSTANTIATE_TEST_SUITE_P(
    PortMessages, PortMessagesHolders,
    testing::Values(
        HolderCase{"none seen", {}, "Error: port /dev/ttyUSB0 is busy: another program has it open", ""},
        HolderCase{"one",
                   {{4711, "minicom"}},
                   "Error: port /dev/ttyUSB0 is busy: another program has it open\n"
                   "  It is open in minicom (pid 4711).",
                   " Warning: /dev/ttyUSB0 is also open in minicom (pid 4711)\n"
                   "  It may take the bootloader's answers: close it."},
        HolderCase{"two, a line each",
                   {{812, "ModemManager"}, {4711, "screen"}},
                   "Error: port /dev/ttyUSB0 is busy: another program has it open\n"
                   "  It is open in ModemManager (pid 812).\n"
                   "  It is open in screen (pid 4711).",
                   " Warning: /dev/ttyUSB0 is also open in ModemManager (pid 812)\n"
                   " Warning: /dev/ttyUSB0 is also open in screen (pid 4711)\n"
                   "  It may take the bootloader's answers: close it."},
        HolderCase{"a process name with escape and line end",
                   {{9, "x\x1b]0;\x07\n"}},
                   "Error: port /dev/ttyUSB0 is busy: another program has it open\n"
                   "  It is open in x?]0;?? (pid 9).",
                   " Warning: /dev/ttyUSB0 is also open in x?]0;?? (pid 9)\n"
                   "  It may take the bootloader's answers: close it."}),
    NameByWhat());

struct ListCase {
    const char* what;
    std::vector<SerialAdapter> adapters;
    std::string text;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class PortMessagesAdapterList : public testing::TestWithParam<ListCase> {};

TEST_P(PortMessagesAdapterList, OneLinePerAdapter) {
    const ListCase& c = GetParam();
    EXPECT_EQ(adapterListText(c.adapters), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    PortMessages, PortMessagesAdapterList,
    testing::Values(
        ListCase{"none", {}, "  No serial adapter found: is it plugged in?"},
        ListCase{"with and without a by-id name",
                 {{"/dev/ttyUSB0", "FT232R USB UART", "usb-FTDI_FT232R_USB_UART_A12345-if00-port0"},
                  {"/dev/ttyACM0", "STM32 Virtual ComPort", ""}},
                 "  Serial adapters found:\n"
                 "    /dev/ttyUSB0  FT232R USB UART (by-id: usb-FTDI_FT232R_USB_UART_A12345-if00-port0)\n"
                 "    /dev/ttyACM0  STM32 Virtual ComPort"},
        ListCase{"no description",
                 {{"/dev/ttyS0", "", ""}, {"/dev/ttyUSB1", "", "usb-1a86_USB_Serial-if00-port0"}},
                 "  Serial adapters found:\n"
                 "    /dev/ttyS0\n"
                 "    /dev/ttyUSB1  (by-id: usb-1a86_USB_Serial-if00-port0)"},
        ListCase{"USB strings with control characters",
                 {{"/dev/ttyUSB0", "Evil\x1b[31m\r", ""}},
                 "  Serial adapters found:\n"
                 "    /dev/ttyUSB0  Evil?[31m?"}),
    NameByWhat());

struct ModeCase {
    const char* what;
    mode_t mode;
    const char* text;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

class PortMessagesMode : public testing::TestWithParam<ModeCase> {};

TEST_P(PortMessagesMode, AsLsShowsItAndInOctal) {
    EXPECT_EQ(modeText(GetParam().mode), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    PortMessages, PortMessagesMode,
    testing::Values(ModeCase{"serial device", S_IFCHR | 0660, "crw-rw---- (0660)"},
                    ModeCase{"root only", S_IFCHR | 0600, "crw------- (0600)"},
                    ModeCase{"regular file", S_IFREG | 0644, "-rw-r--r-- (0644)"},
                    ModeCase{"set-group-id folder", S_IFDIR | 02755, "drwxr-sr-x (2755)"},
                    ModeCase{"sticky folder", S_IFDIR | 01777, "drwxrwxrwt (1777)"},
                    ModeCase{"set-user-id without execute", S_IFREG | 04644, "-rwSr--r-- (4644)"},
                    ModeCase{"block device", S_IFBLK | 0660, "brw-rw---- (0660)"}),
    NameByWhat());

}  // namespace
