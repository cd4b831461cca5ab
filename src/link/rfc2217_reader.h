// The reading side of a Telnet connection to a serial port server: bytes
// from the network in, the serial data and the Telnet events out, in their
// order. Pure: no descriptor, no clock; the server's bytes are outside input
// and none of them can make it hold more than mostSubnegotiationBytes of a
// subnegotiation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct TelnetEvent {
    enum class Kind {
        will,            // the server will use `option`
        wont,
        doOption,        // the server asks us to use `option`
        dontOption,
        subnegotiation,  // IAC SB option payload IAC SE
        command,         // any other IAC command (NOP, GA, BRK...): `option` holds its byte
    };
    Kind kind = Kind::command;
    std::uint8_t option = 0;
    std::vector<std::uint8_t> payload;  // subnegotiation only, IAC IAC undone
    bool truncated = false;             // the payload was longer than the reader keeps
    // How many bytes the data vector held when the event came: the data
    // before it and after it can be told apart.
    std::size_t dataBefore = 0;
};

class TelnetReader {
public:
    static constexpr std::size_t mostSubnegotiationBytes = 64;

    // Reads `size` bytes; appends the serial data to `data` and the events
    // to `events`. A command split between two calls is completed by the next.
    void feed(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& data,
              std::vector<TelnetEvent>& events);

private:
    enum class State { data, command, option, subnegotiation, subnegotiationIac };
    void endSubnegotiation(const std::vector<std::uint8_t>& data, std::vector<TelnetEvent>& events);

    State state_ = State::data;
    std::uint8_t verb_ = 0;
    bool haveOption_ = false;
    TelnetEvent pending_;
};

// A COM-PORT-OPTION subnegotiation as the server sends it.
struct ComPortMessage {
    std::uint8_t code = 0;  // the server's code minus 100: the command it answers
    std::vector<std::uint8_t> value;
};

// The server's COM-PORT-OPTION message in `event`; nothing for any other
// event, for a client's code (below 100) or for a truncated one.
std::optional<ComPortMessage> comPortMessage(const TelnetEvent& event);

// A baud rate answer's value (four bytes, most significant first); nothing
// when it has another length.
std::optional<std::uint32_t> baudRateValue(const std::vector<std::uint8_t>& value);
