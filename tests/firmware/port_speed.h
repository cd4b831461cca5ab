// The line speed of a pseudo-terminal, through its master side (which
// reads and sets the settings of the slave a program opens).
#pragma once

// Baud, 0 when it cannot be read. Speeds outside the Bnnn constants (the
// tool's 250,000) are set through termios2 and read back the same way.
int portSpeed(int masterFd);

// Sets the slave's speed (input and output) as a program that opens it
// would; false when the driver refuses.
bool setPortSpeed(int masterFd, int baud);
