#include "firmware/port_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// <sys/ioctl.h> would bring glibc's terminal types along, which clash with
// the kernel's termios2.
extern "C" int ioctl(int fd, unsigned long request, ...);

int portSpeed(int masterFd) {
    struct termios2 settings {};
    if (ioctl(masterFd, TCGETS2, &settings) != 0) return 0;
    return static_cast<int>(settings.c_ospeed);
}

bool setPortSpeed(int masterFd, int baud) {
    struct termios2 settings {};
    if (ioctl(masterFd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = static_cast<speed_t>(baud);
    settings.c_ospeed = static_cast<speed_t>(baud);
    return ioctl(masterFd, TCSETS2, &settings) == 0 && portSpeed(masterFd) == baud;
}
