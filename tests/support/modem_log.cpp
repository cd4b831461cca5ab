#include "support/modem_log.h"

#include <fstream>
#include <sstream>

std::vector<ModemEvent> readModemLog(const std::string& path) {
    std::vector<ModemEvent> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ModemEvent e;
        std::string dtr, rts;
        fields >> e.ns >> e.kind >> dtr >> rts >> e.extra;
        e.dtr = dtr == "dtr=1";
        e.rts = rts == "rts=1";
        events.push_back(e);
    }
    return events;
}

double msBetween(const ModemEvent& a, const ModemEvent& b) {
    return static_cast<double>(b.ns - a.ns) / 1e6;
}
