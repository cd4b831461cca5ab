// Speeds that have no Bxxx constant (250,000 baud), through the kernel's
// termios2 interface. Its header clashes with <termios.h>, so it lives in a
// file of its own.
#pragma once

// Sets both directions of the terminal `fd` to `baud`, the rest of the line
// settings kept, and reads it back. False, with errno set, when the driver
// refuses it or runs at another speed.
bool setArbitrarySpeed(int fd, int baud);
