// The line speed a program set on a pseudo-terminal, read from its master
// side (which reports the settings of the slave the program opened).
#pragma once

// Baud, 0 when it cannot be read. Speeds outside the Bnnn constants (the
// tool's 250,000) are set through termios2 and read back the same way.
int portSpeed(int masterFd);
