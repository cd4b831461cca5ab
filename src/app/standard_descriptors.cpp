#include "app/standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "app/run_end.h"

namespace {

bool isClosed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

void fillWithDevNull(int target) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0 || fd == target) return;
    // open took the lowest free number, which may be another closed standard
    // descriptor: move it where it belongs and free that number again.
    ::dup2(fd, target);
    ::close(fd);
}

}  // namespace

void ensureStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (isClosed(fd)) fillWithDevNull(fd);
    }
    if (isClosed(STDOUT_FILENO)) failIo("cannot write to standard output", EBADF);
}
