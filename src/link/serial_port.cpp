#include "link/serial_port.h"

#include <system_error>

void SerialPort::recordError(int errnum) {
    lastError_ = errnum;
    if (raiseExcept_) throw std::system_error(errnum, std::generic_category(), "serial port");
}
