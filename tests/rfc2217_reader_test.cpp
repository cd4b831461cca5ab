// The Telnet reader, the encoders and the port names of rfc2217:// ports:
// what a server's bytes turn into, split anywhere.
#include <gtest/gtest.h>

#include "link/rfc2217_address.h"
#include "link/rfc2217_codes.h"
#include "link/rfc2217_reader.h"
#include "link/rfc2217_writer.h"
#include "support/case_name.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = TelnetEvent::Kind;
constexpr std::uint8_t IAC = telnet::iac;
constexpr std::uint8_t SB = telnet::sb;
constexpr std::uint8_t SE = telnet::se;
constexpr std::uint8_t CPO = telnet::optionComPort;

struct Expected {
    Kind kind;
    std::uint8_t option;
    Bytes payload;
    std::size_t dataBefore;
    bool truncated = false;
};

struct ReaderCase {
    const char* what;
    Bytes in;
    Bytes data;
    std::vector<Expected> events;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }

class Reader : public testing::TestWithParam<ReaderCase> {};

void expectRead(const ReaderCase& c, const Bytes& data, const std::vector<TelnetEvent>& events, const char* how) {
    EXPECT_EQ(data, c.data) << how;
    ASSERT_EQ(events.size(), c.events.size()) << how;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, c.events[i].kind) << how << " event " << i;
        EXPECT_EQ(events[i].option, c.events[i].option) << how << " event " << i;
        EXPECT_EQ(events[i].payload, c.events[i].payload) << how << " event " << i;
        EXPECT_EQ(events[i].dataBefore, c.events[i].dataBefore) << how << " event " << i;
        EXPECT_EQ(events[i].truncated, c.events[i].truncated) << how << " event " << i;
    }
}

// Whole, and byte by byte: a command split between two reads of the
// connection reads the same.
TEST_P(Reader, ReadsDataAndEventsInTheirOrder) {
    const ReaderCase& c = GetParam();
    {
        TelnetReader reader;
        Bytes data;
        std::vector<TelnetEvent> events;
        reader.feed(c.in.data(), c.in.size(), data, events);
        expectRead(c, data, events, "whole");
    }
    TelnetReader reader;
    Bytes data;
    std::vector<TelnetEvent> events;
    for (const std::uint8_t b : c.in) reader.feed(&b, 1, data, events);
    expectRead(c, data, events, "byte by byte");
}

Bytes longSubnegotiation() {
    Bytes in = {IAC, SB, CPO};
    in.insert(in.end(), 200, 0x41);
    in.insert(in.end(), {IAC, SE, 0x42});
    return in;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reader,
    testing::Values(
        ReaderCase{"plain data", {1, 2, 3}, {1, 2, 3}, {}},
        ReaderCase{"a doubled IAC is one 0xFF of data", {1, IAC, IAC, 2}, {1, 0xFF, 2}, {}},
        ReaderCase{"ser2net's offer",
                   {IAC, telnet::will, 3, IAC, telnet::will, 1, IAC, telnet::dont, 1, IAC, telnet::doOption, 0, IAC,
                    telnet::will, 0, IAC, telnet::doOption, CPO},
                   {},
                   {{Kind::will, 3, {}, 0}, {Kind::will, 1, {}, 0}, {Kind::dontOption, 1, {}, 0},
                    {Kind::doOption, 0, {}, 0}, {Kind::will, 0, {}, 0}, {Kind::doOption, CPO, {}, 0}}},
        ReaderCase{"an answer between data",
                   {7, IAC, SB, CPO, 112, 1, IAC, SE, 8},
                   {7, 8},
                   {{Kind::subnegotiation, CPO, {112, 1}, 1}}},
        ReaderCase{"an IAC doubled inside a value",
                   {IAC, SB, CPO, 101, 0, 0, IAC, IAC, IAC, SE},
                   {},
                   {{Kind::subnegotiation, CPO, {101, 0, 0, 0xFF}, 0}}},
        ReaderCase{"other commands are events, not data",
                   {1, IAC, 241, 2, IAC, 249},
                   {1, 2},
                   {{Kind::command, 241, {}, 1}, {Kind::command, 249, {}, 2}}},
        ReaderCase{"a subnegotiation longer than is kept", longSubnegotiation(), {0x42},
                   {{Kind::subnegotiation, CPO, Bytes(TelnetReader::mostSubnegotiationBytes, 0x41), 0, true}}},
        ReaderCase{"a subnegotiation cut short by another command",
                   {IAC, SB, CPO, 105, IAC, telnet::will, 3, 9},
                   {9},
                   {{Kind::subnegotiation, CPO, {105}, 0, true}, {Kind::will, 3, {}, 0}}},
        ReaderCase{"an empty subnegotiation is nothing", {IAC, SB, IAC, SE, 5}, {5}, {}}),
    NameByWhat());

TEST(ComPortMessage, TakesTheServersAnswersOnly) {
    TelnetEvent e;
    e.kind = Kind::subnegotiation;
    e.option = CPO;
    e.payload = {105, 8};
    const auto answer = comPortMessage(e);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, comport::setControl);
    EXPECT_EQ(answer->value, Bytes{8});
    e.payload = {5, 8};  // a client's command
    EXPECT_FALSE(comPortMessage(e));
    e.payload = {105, 8};
    e.truncated = true;
    EXPECT_FALSE(comPortMessage(e));
    e.truncated = false;
    e.option = 24;
    EXPECT_FALSE(comPortMessage(e));
    EXPECT_EQ(baudRateValue({0, 0, 0xE1, 0}), 57600u);
    EXPECT_EQ(baudRateValue({0x00, 0x03, 0xD0, 0x90}), 250000u);
    EXPECT_FALSE(baudRateValue({0xE1, 0}));
}

TEST(Writer, DoublesEveryIac) {
    Bytes out;
    const Bytes data = {1, 0xFF, 0xFF, 2};
    appendEscapedData(data.data(), data.size(), out);
    EXPECT_EQ(out, (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 2}));
    EXPECT_EQ(comPortCommand(comport::setBaudRate, baudRateBytes(0x00FF01FF)),
              (Bytes{IAC, SB, CPO, 1, 0x00, 0xFF, 0xFF, 0x01, 0xFF, 0xFF, IAC, SE}));
    EXPECT_EQ(negotiation(telnet::will, CPO), (Bytes{IAC, telnet::will, CPO}));
}

struct NameCase {
    const char* what;
    const char* name;
    bool valid;
    const char* host;
    int port;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class RemoteName : public testing::TestWithParam<NameCase> {};

TEST_P(RemoteName, GivesHostAndPort) {
    const NameCase& c = GetParam();
    EXPECT_TRUE(isRemotePortName(c.name));
    const auto address = parseRemoteAddress(c.name);
    ASSERT_EQ(address.has_value(), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RemoteName,
    testing::Values(NameCase{"host and port", "rfc2217://pi-lab:3000", true, "pi-lab", 3000},
                    NameCase{"an address", "rfc2217://127.0.0.1:65535", true, "127.0.0.1", 65535},
                    NameCase{"without a port, Telnet's", "rfc2217://board7", true, "board7", 23},
                    NameCase{"IPv6", "rfc2217://[::1]:2000", true, "::1", 2000},
                    NameCase{"a slash at the end", "rfc2217://h:1/", true, "h", 1},
                    NameCase{"no host", "rfc2217://:3000", false, "", 0},
                    NameCase{"an empty port", "rfc2217://h:", false, "", 0},
                    NameCase{"port zero", "rfc2217://h:0", false, "", 0},
                    NameCase{"port too big", "rfc2217://h:65536", false, "", 0},
                    NameCase{"letters in the port", "rfc2217://h:30a", false, "", 0},
                    NameCase{"options after a question mark", "rfc2217://h:3000?timeout=1", false, "", 0},
                    NameCase{"an unclosed bracket", "rfc2217://[::1:3000", false, "", 0}),
    NameByWhat());

TEST(RemoteName, LocalDevicesAreNotRemote) {
    EXPECT_FALSE(isRemotePortName("/dev/ttyUSB0"));
    EXPECT_FALSE(isRemotePortName("rfc2217:/x"));
    EXPECT_FALSE(parseRemoteAddress("/dev/ttyUSB0"));
}

}  // namespace
