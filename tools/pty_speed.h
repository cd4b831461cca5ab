// The speed the tool set on its side of the pseudo-terminal, read from the
// master: the terminal settings ioctls on a master act on its slave, and
// TCGETS2 reports any speed, 250,000 baud (BOTHER) included. The kernel's
// termios2 header clashes with <termios.h>, so this lives in a file of its own.
#pragma once

struct ToolSpeeds {
    long sends = 0;     // the tool's transmitter: the bytes it writes
    long receives = 0;  // its receiver: the bytes it reads
};

// False when the master cannot tell (not a terminal).
bool readToolSpeeds(int master, ToolSpeeds& speeds);
