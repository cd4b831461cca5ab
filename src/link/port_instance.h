// The one port of the run, owned by the run sequence from its creation to
// its release; the line routines and the conversations act on it.
#pragma once

#include <memory>
#include <string>

#include "link/serial_port.h"

extern std::unique_ptr<SerialPort> serialPort;

// Creates serialPort for `name` with RaiseExcept and LinuxLock off, not yet
// open.
void createSerialPort(const std::string& name);

// Releases and destroys serialPort; does nothing when there is none.
void releasePort();
