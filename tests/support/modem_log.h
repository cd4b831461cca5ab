// Reads the log written by the modem-line aid.
#pragma once

#include <string>
#include <vector>

struct ModemEvent {
    long long ns = 0;
    std::string kind;  // SET, FLUSH, WRITE, CLOSE or SERIAL
    bool dtr = false;
    bool rts = false;
    long extra = 0;    // queue selector of FLUSH, byte count of WRITE, low latency (0/1) of SERIAL
};

std::vector<ModemEvent> readModemLog(const std::string& path);

// Milliseconds between two events.
double msBetween(const ModemEvent& a, const ModemEvent& b);

// The SET events that change DTR or RTS, starting from the given levels:
// re-asserting a line that is already on is no change on the wire.
std::vector<ModemEvent> lineEdges(const std::vector<ModemEvent>& events, bool dtr, bool rts);

// Expects the log to end with the port's release: both queues discarded, RTS
// dropped, then DTR, then the device closed (SERIAL events aside).
void expectReleaseAtEnd(const std::vector<ModemEvent>& events);
