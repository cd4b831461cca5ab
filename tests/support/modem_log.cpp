#include "support/modem_log.h"

#include <fstream>
#include <gtest/gtest.h>
#include <termios.h>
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

std::vector<ModemEvent> lineEdges(const std::vector<ModemEvent>& events, bool dtr, bool rts) {
    std::vector<ModemEvent> edges;
    for (const ModemEvent& e : events) {
        if (e.kind != "SET") continue;
        if (e.dtr != dtr || e.rts != rts) edges.push_back(e);
        dtr = e.dtr;
        rts = e.rts;
    }
    return edges;
}

void expectReleaseAtEnd(const std::vector<ModemEvent>& all) {
    // The driver's latency setting may be given back in between; that has
    // tests of its own.
    std::vector<ModemEvent> events;
    for (const ModemEvent& e : all) {
        if (e.kind != "SERIAL") events.push_back(e);
    }
    ASSERT_GE(events.size(), 4u);
    const std::size_t n = events.size();
    EXPECT_EQ(events[n - 4].kind, "FLUSH");
    EXPECT_EQ(events[n - 4].extra, TCIOFLUSH);
    EXPECT_EQ(events[n - 3].kind, "SET");
    EXPECT_TRUE(events[n - 3].dtr && !events[n - 3].rts);
    EXPECT_EQ(events[n - 2].kind, "SET");
    EXPECT_TRUE(!events[n - 2].dtr && !events[n - 2].rts);
    EXPECT_EQ(events[n - 1].kind, "CLOSE");
}
