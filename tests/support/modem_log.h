// Reads the log written by the modem-line aid.
#pragma once

#include <string>
#include <vector>

struct ModemEvent {
    long long ns = 0;
    std::string kind;  // SET, FLUSH, WRITE or CLOSE
    bool dtr = false;
    bool rts = false;
    long extra = 0;    // queue selector of FLUSH, byte count of WRITE
};

std::vector<ModemEvent> readModemLog(const std::string& path);

// Milliseconds between two events.
double msBetween(const ModemEvent& a, const ModemEvent& b);
