// The one serial port of the run, owned by the run sequence from its creation
// to its release; the line routines and the upload act on it.
#pragma once

#include <optional>

#include "link/serial_port.h"

extern std::optional<SerialPort> serialPort;

// Creates serialPort with RaiseExcept and LinuxLock off.
void createSerialPort();

// Releases and destroys serialPort; does nothing when there is none.
void releasePort();
