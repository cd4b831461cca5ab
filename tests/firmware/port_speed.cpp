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
