// The one port of the run, owned by the run sequence from its creation to
// its release; the line routines and the conversations act on it.
#pragma once

#include <memory>
#include <string>

#include "link/serial_port.h"

extern std::unique_ptr<SerialPort> serialPort;

// Creates serialPort for `name`, not yet open: a port on another machine for
// rfc2217://host[:port], otherwise a local device (RaiseExcept and LinuxLock
// off, exclusive).
void createSerialPort(const std::string& name);

// Releases and destroys serialPort; does nothing when there is none.
void releasePort();
