// A pseudo-terminal standing in for the adapter: the component opens the
// slave side by its path; the test plays the target on the master side.
#pragma once

#include <fcntl.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <unistd.h>

class PtyTarget {
public:
    PtyTarget() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("pty");
        path_ = ::ptsname(master_);
    }
    ~PtyTarget() { closeMaster(); }
    PtyTarget(const PtyTarget&) = delete;
    PtyTarget& operator=(const PtyTarget&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    void send(const std::string& bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("pty write");
        }
    }
    // What the component sent, up to `most` bytes, waiting up to timeoutMs.
    std::string received(std::size_t most, int timeoutMs) const;
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

#include <poll.h>

inline std::string PtyTarget::received(std::size_t most, int timeoutMs) const {
    std::string bytes;
    while (bytes.size() < most) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, most - bytes.size()));
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}
