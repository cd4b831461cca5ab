#include "link/serial_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>

// <sys/ioctl.h> would bring glibc's terminal types along with it.
extern "C" int ioctl(int fd, unsigned long request, ...);

bool setArbitrarySpeed(int fd, int baud) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = static_cast<speed_t>(baud);
    settings.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &settings) != 0) return false;
    struct termios2 check {};
    if (ioctl(fd, TCGETS2, &check) != 0) return false;
    // A driver rounds to what its divider gives; more than 1 % off is another
    // speed.
    const long off = static_cast<long>(check.c_ospeed) - baud;
    if (off * 100 > baud || -off * 100 > baud) {
        errno = EINVAL;
        return false;
    }
    return true;
}
