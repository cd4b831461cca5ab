#include "pty_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// <sys/ioctl.h> would bring glibc's terminal types along with it.
extern "C" int ioctl(int fd, unsigned long request, ...);

bool readToolSpeeds(int master, ToolSpeeds& speeds) {
    struct termios2 settings {};
    if (ioctl(master, TCGETS2, &settings) != 0) return false;
    speeds.sends = static_cast<long>(settings.c_ospeed);
    // An input speed of 0 means "as the output" (cfsetispeed(0)).
    speeds.receives = settings.c_ispeed != 0 ? static_cast<long>(settings.c_ispeed) : speeds.sends;
    return true;
}
