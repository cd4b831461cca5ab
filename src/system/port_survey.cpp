#include "system/port_survey.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <cstdio>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A descriptor closed at the end of its scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A /proc entry that names a process: digits only.
bool parsePid(std::string_view name, pid_t& pid) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    return error == std::errc{} && end == name.data() + name.size() && pid > 0;
}

// A small text file (a /proc or /sys attribute) relative to dirFd; false when
// it cannot be read.
bool readSmallFile(int dirFd, const std::string& path, std::string& text) {
    const OwnedFd fd(::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return false;
    char buffer[512];
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    text.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// Whether one of the process's descriptors is the device. The descriptor
// links are followed with statx and AT_STATX_DONT_SYNC: a descriptor on a
// network or FUSE file then answers from what the kernel has cached instead
// of asking a server that may hang; a device number never changes anyway.
// Pseudo-terminal slaves: every devpts instance (a container, a chroot with
// its own /dev/pts) numbers its own from 0, so their device numbers say which
// terminal only together with the instance they live in.
bool isPseudoTerminal(dev_t device) {
    return major(device) >= 136 && major(device) <= 143;
}

bool holdsDevice(int procFd, const std::string& pidName, dev_t device, dev_t filesystem) {
    OwnedFd fdFolder(::openat(procFd, (pidName + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdFolder.get() < 0) return false;
    DIR* entries = ::fdopendir(fdFolder.get());
    if (entries == nullptr) return false;
    fdFolder.release();
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        struct statx target{};
        if (::statx(::dirfd(entries), entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &target) != 0) continue;
        found = (target.stx_mask & STATX_TYPE) != 0 && S_ISCHR(target.stx_mode) &&
                makedev(target.stx_rdev_major, target.stx_rdev_minor) == device &&
                (!isPseudoTerminal(device) || makedev(target.stx_dev_major, target.stx_dev_minor) == filesystem);
    }
    ::closedir(entries);
    return found;
}

}  // namespace

std::vector<PortHolder> findPortHolders(const std::string& devicePath, pid_t self, const std::string& procRoot) {
    std::vector<PortHolder> holders;
    struct stat deviceInfo{};
    // Only a character device: any regular file would share device number 0
    // with every other regular file.
    if (::stat(devicePath.c_str(), &deviceInfo) != 0 || !S_ISCHR(deviceInfo.st_mode)) return holders;

    DIR* processes = ::opendir(procRoot.c_str());
    if (processes == nullptr) return holders;
    while (const dirent* entry = ::readdir(processes)) {
        pid_t pid = 0;
        if (!parsePid(entry->d_name, pid) || pid == self) continue;
        const std::string pidName = entry->d_name;
        if (!holdsDevice(::dirfd(processes), pidName, deviceInfo.st_rdev, deviceInfo.st_dev)) continue;
        // A process without a readable name has ended since its descriptors
        // were read; it no longer holds the device.
        std::string name;
        if (!readSmallFile(::dirfd(processes), pidName + "/comm", name)) continue;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        holders.push_back({pid, name});
    }
    ::closedir(processes);
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

std::string usbDescription(std::string_view maker, std::string_view product, std::string_view vendorId,
                           std::string_view productId) {
    maker = trimmed(maker);
    product = trimmed(product);
    if (maker.empty() && product.empty()) {
        vendorId = trimmed(vendorId);
        productId = trimmed(productId);
        if (vendorId.empty() || productId.empty()) return {};
        return "USB device " + std::string(vendorId) + ":" + std::string(productId);
    }
    if (maker.empty()) return std::string(product);
    if (product.empty()) return std::string(maker);
    const bool namesMaker =
        product.size() >= maker.size() &&
        std::equal(maker.begin(), maker.end(), product.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    if (namesMaker) return std::string(product);
    return std::string(maker) + " " + std::string(product);
}

namespace {

// ttyUSB<n>, ttyACM<n>, ttyS<n>, ttyAMA<n>: the name's stem, and its number
// for ordering. Other ttys (virtual consoles, ptys, rarer UART drivers) are
// not listed.
bool listedTtyName(std::string_view name, std::string_view& stem, unsigned long& number) {
    for (std::string_view candidate : {"ttyUSB", "ttyACM", "ttyAMA", "ttyS"}) {
        if (name.substr(0, candidate.size()) != candidate) continue;
        const std::string_view digits = name.substr(candidate.size());
        if (digits.empty()) return false;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc{} || end != digits.data() + digits.size()) return false;
        stem = candidate;
        return true;
    }
    return false;
}

std::string attribute(const fs::path& file) {
    std::string text;
    if (!readSmallFile(AT_FDCWD, file.string(), text)) return {};
    return std::string(trimmed(text));
}

// A built-in UART port the kernel found hardware for. The legacy ttyS
// ports are registered whether or not a UART answers at their addresses;
// the empty ones have port type 0 (unknown). The driver behind the device
// link no longer tells them apart: since the serial-base bus it is "port"
// for real and empty ones alike.
bool uartPresent(const fs::path& classFolder) {
    const std::string type = attribute(classFolder / "type");
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(type.data(), type.data() + type.size(), value);
    return !type.empty() && error == std::errc{} && end == type.data() + type.size() && value != 0;
}

// The USB device the port belongs to: the first folder holding idVendor on
// the way up from the tty's device. The walk stops there even when that
// device has no strings: further up is the hub, whose strings would be
// wrong. Empty for a port that is not on USB.
std::string usbDescriptionFor(const fs::path& deviceLink, const fs::path& sysRoot) {
    std::error_code ec;
    const fs::path top = fs::canonical(sysRoot, ec);
    if (ec) return {};
    fs::path folder = fs::canonical(deviceLink, ec);
    if (ec) return {};
    while (folder != top && folder.has_relative_path() && folder.string().starts_with(top.string() + "/")) {
        if (fs::exists(folder / "idVendor", ec)) {
            return usbDescription(attribute(folder / "manufacturer"), attribute(folder / "product"),
                                  attribute(folder / "idVendor"), attribute(folder / "idProduct"));
        }
        folder = folder.parent_path();
    }
    return {};
}

// tty name -> its by-id name. The links point to ../../ttyUSB0; only the
// last part of the target counts. With several names for one tty the first
// in alphabetical order is kept, so the list does not depend on the order
// the folder is read in.
std::map<std::string, std::string> byIdNames(const fs::path& devRoot) {
    std::map<std::string, std::string> names;
    std::error_code ec;
    fs::directory_iterator it(devRoot / "serial" / "by-id", ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(it->path(), linkError);
        if (linkError || target.filename().empty()) continue;
        const std::string name = it->path().filename().string();
        auto [place, added] = names.emplace(target.filename().string(), name);
        if (!added && name < place->second) place->second = name;
    }
    return names;
}

struct Listed {
    std::string stem;
    unsigned long number;
    SerialAdapter adapter;
};

}  // namespace

std::vector<SerialAdapter> listSerialAdapters(const std::string& sysRoot, const std::string& devRoot) {
    std::vector<Listed> found;
    const std::map<std::string, std::string> byId = byIdNames(devRoot);
    std::error_code ec;
    fs::directory_iterator it(fs::path(sysRoot) / "class" / "tty", ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string_view stem;
        unsigned long number = 0;
        if (!listedTtyName(name, stem, number)) continue;
        // Only ttys with a device behind them are hardware.
        const fs::path deviceLink = it->path() / "device";
        std::error_code linkError;
        if (!fs::exists(deviceLink, linkError)) continue;
        const bool builtIn = stem == "ttyS" || stem == "ttyAMA";
        if (builtIn && !uartPresent(it->path())) continue;
        // A tty without a device node (a container given only some of the
        // host's devices) cannot be opened by that name: no use listing it.
        const std::string device = devRoot + "/" + name;
        std::error_code nodeError;
        if (!fs::exists(device, nodeError)) continue;
        // A built-in UART has no strings of its own; saying what it is keeps
        // the user from taking it for a missing adapter's name.
        const std::string description = builtIn ? "built-in serial port" : usbDescriptionFor(deviceLink, sysRoot);
        Listed entry{std::string(stem), number, {device, description, {}}};
        if (const auto link = byId.find(name); link != byId.end()) entry.adapter.byId = link->second;
        found.push_back(std::move(entry));
    }
    std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
        return a.stem != b.stem ? a.stem < b.stem : a.number < b.number;
    });
    std::vector<SerialAdapter> adapters;
    adapters.reserve(found.size());
    for (Listed& entry : found) adapters.push_back(std::move(entry.adapter));
    return adapters;
}

namespace {

// getpwuid_r and getgrgid_r want a buffer whose needed size only the call
// itself finds out.
template <typename Entry, typename Lookup>
bool lookUp(Lookup lookup, Entry& entry, std::vector<char>& buffer) {
    buffer.resize(4096);
    for (int attempt = 0; attempt < 8; ++attempt) {
        Entry* result = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (error == 0) return result != nullptr;
        if (error != ERANGE) return false;
        buffer.resize(buffer.size() * 4);
    }
    return false;
}

std::string userName(uid_t uid) {
    passwd entry{};
    std::vector<char> buffer;
    const auto lookup = [uid](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); };
    if (lookUp(lookup, entry, buffer)) return entry.pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid) {
    group entry{};
    std::vector<char> buffer;
    const auto lookup = [gid](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); };
    if (lookUp(lookup, entry, buffer)) return entry.gr_name;
    return std::to_string(gid);
}

// The group database's view: the user's primary group and every group that
// lists the user. This is what the next login will carry.
bool databasePutsUserInGroup(uid_t uid, gid_t gid) {
    passwd entry{};
    std::vector<char> buffer;
    const auto lookup = [uid](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); };
    if (!lookUp(lookup, entry, buffer)) return false;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return std::find(groups.begin(), groups.end(), gid) != groups.end();
        }
        // count now holds the number needed (older libraries leave it alone).
        groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
    }
    return false;
}

// What this process carries now: fixed at login, so a group added to the
// user since then is missing here.
bool processCarriesGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    if (got < 0) return false;
    groups.resize(static_cast<std::size_t>(got));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

PortAccess readPortAccess(const std::string& devicePath) {
    PortAccess access;
    struct stat info{};
    if (::stat(devicePath.c_str(), &info) != 0) return access;
    access.known = true;
    access.mode = info.st_mode;
    access.ownerId = info.st_uid;
    access.ownerName = userName(info.st_uid);
    access.groupId = info.st_gid;
    access.groupName = groupName(info.st_gid);
    access.groupIsRoot = info.st_gid == 0;
    access.userIsOwner = ::geteuid() == info.st_uid;
    access.userInGroup = databasePutsUserInGroup(::geteuid(), info.st_gid);
    access.processHasGroup = processCarriesGroup(info.st_gid);
    return access;
}

const SerialAdapter* adapterOf(const std::string& portName, const std::vector<SerialAdapter>& adapters) {
    std::error_code ec;
    const fs::path port = fs::canonical(portName, ec);
    struct stat portStat {};
    const bool portIsDevice = ::stat(portName.c_str(), &portStat) == 0 && S_ISCHR(portStat.st_mode);
    for (const SerialAdapter& adapter : adapters) {
        std::error_code adapterError;
        if (!ec && fs::canonical(adapter.device, adapterError) == port && !adapterError) return &adapter;
        struct stat adapterStat {};
        if (portIsDevice && ::stat(adapter.device.c_str(), &adapterStat) == 0 && S_ISCHR(adapterStat.st_mode) &&
            adapterStat.st_rdev == portStat.st_rdev) {
            return &adapter;
        }
    }
    return nullptr;
}

std::vector<pid_t> ancestorsOf(pid_t pid, const std::string& procRoot) {
    std::vector<pid_t> ancestors;
    for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
        std::string stat;
        if (!readSmallFile(AT_FDCWD, procRoot + "/" + std::to_string(pid) + "/stat", stat)) break;
        // "pid (comm) state ppid ...": the name may hold blanks and brackets.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) break;
        pid_t parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent <= 0) break;
        ancestors.push_back(parent);
        pid = parent;
    }
    return ancestors;
}

namespace {

// A file of any length (procRoot/locks grows with every lock on the machine).
bool readWholeFile(const std::string& path, std::string& text) {
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// An exclusive flock on the node's inode in procRoot/locks, by one of `pids`.
bool flockedBy(const struct stat& node, const std::vector<pid_t>& pids, const std::string& procRoot) {
    std::string locks;
    if (!readWholeFile(procRoot + "/locks", locks)) return false;
    std::size_t start = 0;
    while (start < locks.size()) {
        std::size_t end = locks.find('\n', start);
        if (end == std::string::npos) end = locks.size();
        const std::string line = locks.substr(start, end - start);
        start = end + 1;
        char kind[16] = {};
        char mode[16] = {};
        char access[16] = {};
        int pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:6 0 EOF"; a blocked waiter's
        // line carries "->" and is not the holder.
        if (line.find("->") != std::string::npos) continue;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &major, &minor,
                        &inode) != 7) {
            continue;
        }
        if (std::string_view(kind) != "FLOCK" || makedev(major, minor) != node.st_dev || inode != node.st_ino) continue;
        if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return true;
    }
    return false;
}

// One of our own descriptors on the device holds the lock: taking it again
// through that descriptor succeeds.
bool lockedThroughOurDescriptor(const struct stat& node) {
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(descriptors)) {
        pid_t fd = 0;
        if (!parsePid(entry->d_name, fd) || fd == ::dirfd(descriptors)) continue;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != node.st_rdev) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held = true;
            break;
        }
    }
    ::closedir(descriptors);
    return held;
}

}  // namespace

bool lockHeldForUs(const std::string& devicePath, pid_t self, const std::string& procRoot) {
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return false;
    return flockedBy(node, ancestorsOf(self, procRoot), procRoot) || lockedThroughOurDescriptor(node);
}

bool isOwnTerminal(const std::string& devicePath, const std::string& procRoot) {
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return false;
    // /dev/tty stands for whichever terminal controls the process.
    if (major(node.st_rdev) == 5 && minor(node.st_rdev) == 0) return true;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat standard {};
        if (::isatty(fd) == 1 && ::fstat(fd, &standard) == 0 && standard.st_rdev == node.st_rdev) return true;
    }
    std::string stat;
    if (!readSmallFile(AT_FDCWD, procRoot + "/self/stat", stat)) return false;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // After the name: state, ppid, pgrp, session, tty_nr.
    unsigned long ttyNumber = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %lu", &ttyNumber) != 1 || ttyNumber == 0) return false;
    const unsigned ttyMajor = static_cast<unsigned>((ttyNumber >> 8) & 0xFFF);
    const unsigned ttyMinor = static_cast<unsigned>((ttyNumber & 0xFF) | ((ttyNumber >> 12) & 0xFFF00));
    return makedev(ttyMajor, ttyMinor) == node.st_rdev;
}
