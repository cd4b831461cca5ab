// The conversation with the target's bootloader that writes the program.
#pragma once

#include <string>

// Restarts the target, performs the handshake, sends the application area in
// 64-byte blocks with one awaited answer each, reports and restarts the target
// into the new program. A target that does not answer, keeps talking or goes
// away ends the run with a message naming portName.
void uploadImage(const std::string& portName, bool showBar);
