#include "link/rfc2217_reader.h"

#include "link/rfc2217_codes.h"

void TelnetReader::endSubnegotiation(const std::vector<std::uint8_t>& data, std::vector<TelnetEvent>& events) {
    if (haveOption_) {
        pending_.kind = TelnetEvent::Kind::subnegotiation;
        pending_.dataBefore = data.size();
        events.push_back(std::move(pending_));
    }
    pending_ = TelnetEvent{};
    haveOption_ = false;
    state_ = State::data;
}

void TelnetReader::feed(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& data,
                        std::vector<TelnetEvent>& events) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case State::data:
                if (b == telnet::iac) {
                    state_ = State::command;
                } else {
                    data.push_back(b);
                }
                break;
            case State::command:
                if (b == telnet::iac) {
                    data.push_back(b);
                    state_ = State::data;
                } else if (b == telnet::will || b == telnet::wont || b == telnet::doOption || b == telnet::dont) {
                    verb_ = b;
                    state_ = State::option;
                } else if (b == telnet::sb) {
                    pending_ = TelnetEvent{};
                    haveOption_ = false;
                    state_ = State::subnegotiation;
                } else {
                    TelnetEvent e;
                    e.kind = TelnetEvent::Kind::command;
                    e.option = b;
                    e.dataBefore = data.size();
                    events.push_back(std::move(e));
                    state_ = State::data;
                }
                break;
            case State::option: {
                TelnetEvent e;
                e.kind = verb_ == telnet::will   ? TelnetEvent::Kind::will
                         : verb_ == telnet::wont ? TelnetEvent::Kind::wont
                         : verb_ == telnet::doOption ? TelnetEvent::Kind::doOption
                                                     : TelnetEvent::Kind::dontOption;
                e.option = b;
                e.dataBefore = data.size();
                events.push_back(std::move(e));
                state_ = State::data;
                break;
            }
            case State::subnegotiation:
                if (b == telnet::iac) {
                    state_ = State::subnegotiationIac;
                } else if (!haveOption_) {
                    pending_.option = b;
                    haveOption_ = true;
                } else if (pending_.payload.size() < mostSubnegotiationBytes) {
                    pending_.payload.push_back(b);
                } else {
                    pending_.truncated = true;
                }
                break;
            case State::subnegotiationIac:
                if (b == telnet::iac) {
                    // A doubled IAC inside: one 0xFF of the value.
                    state_ = State::subnegotiation;
                    if (!haveOption_) {
                        pending_.option = b;
                        haveOption_ = true;
                    } else if (pending_.payload.size() < mostSubnegotiationBytes) {
                        pending_.payload.push_back(b);
                    } else {
                        pending_.truncated = true;
                    }
                } else if (b == telnet::se) {
                    endSubnegotiation(data, events);
                } else {
                    // Any other command ends a subnegotiation that forgot its
                    // SE: what was kept counts as cut short, and the command
                    // is read as one.
                    pending_.truncated = true;
                    endSubnegotiation(data, events);
                    state_ = State::command;
                    --i;
                }
                break;
        }
    }
}

std::optional<ComPortMessage> comPortMessage(const TelnetEvent& event) {
    if (event.kind != TelnetEvent::Kind::subnegotiation || event.option != telnet::optionComPort ||
        event.truncated || event.payload.empty() || event.payload[0] < comport::serverOffset) {
        return std::nullopt;
    }
    ComPortMessage message;
    message.code = static_cast<std::uint8_t>(event.payload[0] - comport::serverOffset);
    message.value.assign(event.payload.begin() + 1, event.payload.end());
    return message;
}

std::optional<std::uint32_t> baudRateValue(const std::vector<std::uint8_t>& value) {
    if (value.size() != 4) return std::nullopt;
    std::uint32_t baud = 0;
    for (const std::uint8_t b : value) baud = (baud << 8) | b;
    return baud;
}
