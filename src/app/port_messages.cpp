#include "app/port_messages.h"

#include <sys/stat.h>

namespace {

std::string printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return shown;
}

void addLine(std::string& text, const std::string& line) {
    if (!text.empty()) text += '\n';
    text += line;
}

char typeLetter(mode_t mode) {
    if (S_ISCHR(mode)) return 'c';
    if (S_ISBLK(mode)) return 'b';
    if (S_ISDIR(mode)) return 'd';
    if (S_ISLNK(mode)) return 'l';
    if (S_ISFIFO(mode)) return 'p';
    if (S_ISSOCK(mode)) return 's';
    if (S_ISREG(mode)) return '-';
    return '?';
}

// One of rwx for owner, group or others; `special` is the set-id or sticky
// bit shown in the x place (s or t, capital when x is off).
std::string triplet(mode_t mode, mode_t read, mode_t write, mode_t execute, mode_t special, char specialLetter) {
    std::string text;
    text += (mode & read) != 0 ? 'r' : '-';
    text += (mode & write) != 0 ? 'w' : '-';
    const bool x = (mode & execute) != 0;
    if ((mode & special) != 0) {
        text += x ? specialLetter : static_cast<char>(specialLetter - 'a' + 'A');
    } else {
        text += x ? 'x' : '-';
    }
    return text;
}

std::string holderText(const PortHolder& holder) {
    return printable(holder.name) + " (pid " + std::to_string(holder.pid) + ")";
}

}  // namespace

std::string modeText(mode_t mode) {
    std::string text(1, typeLetter(mode));
    text += triplet(mode, S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's');
    text += triplet(mode, S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's');
    text += triplet(mode, S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't');
    std::string octal;
    for (unsigned shift = 0; shift < 12; shift += 3) {
        octal.insert(octal.begin(), static_cast<char>('0' + ((mode >> shift) & 07)));
    }
    return text + " (" + octal + ")";
}

std::string permissionHint(const std::string& portName, const PortAccess& access) {
    if (!access.known) return {};
    const std::string group = printable(access.groupName);
    const std::string mode = modeText(access.mode);
    // The tool opens the port for reading and writing: a group that may do
    // only one of them is no help.
    const bool groupMayUse = (access.mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    std::string hint;

    if (access.userIsOwner) {
        addLine(hint, "  You own " + portName + ", and still it was refused: its mode is " + mode + ".");
    } else if (!access.groupIsRoot && access.processHasGroup) {
        if (groupMayUse) {
            addLine(hint, "  You are in group " + group + ", and its mode " + mode + " lets the group");
            addLine(hint, "  read and write " + portName + ": something else refuses the open (an ACL,");
            addLine(hint, "  a security module or a container's device rules).");
        } else {
            addLine(hint, "  You are in group " + group + ", but its mode " + mode + " does not let the");
            addLine(hint, "  group read and write " + portName + ".");
        }
    } else if (!access.groupIsRoot && groupMayUse) {
        if (access.userInGroup) {
            // Groups are fixed when a login starts.
            addLine(hint, "  You are in group " + group + ", but this login started before you joined it:");
            addLine(hint, "  log in again (or run newgrp " + group + " in this shell).");
        } else {
            addLine(hint, "  Add your user to group " + group + " (as root: usermod -aG " + group + " $USER),");
            addLine(hint, "  then log in again.");
        }
    } else if (access.ownerId == 0) {
        // No group to join would help: only root may open it.
        addLine(hint, "  Only root may open " + portName + ": mode " + mode + ", owner root,");
        addLine(hint, "  group " + group + ". A udev rule can give it to group dialout");
        addLine(hint, "  (GROUP=\"dialout\", MODE=\"0660\"), or run the tool as root.");
    } else {
        const std::string owner = printable(access.ownerName);
        addLine(hint, "  Only " + owner + " (and root) may open " + portName + ": mode " + mode + ",");
        addLine(hint, "  owner " + owner + ", group " + group + ". Run the tool as " + owner + " or as root.");
    }
    return hint;
}

std::string busyPortMessage(const std::string& portName, const std::vector<PortHolder>& holders) {
    std::string text = "Error: port " + portName + " is busy: another program has it open";
    for (const PortHolder& holder : holders) addLine(text, "  It is open in " + holderText(holder) + ".");
    return text;
}

std::string sharedPortWarning(const std::string& portName, const std::vector<PortHolder>& holders) {
    std::string text;
    for (const PortHolder& holder : holders) {
        addLine(text, " Warning: " + portName + " is also open in " + holderText(holder));
    }
    if (!text.empty()) addLine(text, "  It may take the bootloader's answers: close it.");
    return text;
}

std::string adapterListText(const std::vector<SerialAdapter>& adapters) {
    if (adapters.empty()) return "  No serial adapter found: is it plugged in?";
    std::string text = "  Serial adapters found:";
    for (const SerialAdapter& adapter : adapters) {
        std::string line = "    " + printable(adapter.device);
        std::string details = printable(adapter.description);
        if (!adapter.byId.empty()) {
            if (!details.empty()) details += ' ';
            details += "(by-id: " + printable(adapter.byId) + ")";
        }
        if (!details.empty()) line += "  " + details;
        addLine(text, line);
    }
    return text;
}
