#include "link/rfc2217_writer.h"

#include "link/rfc2217_codes.h"

void appendEscapedData(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] == telnet::iac) out.push_back(telnet::iac);
    }
}

std::vector<std::uint8_t> negotiation(std::uint8_t verb, std::uint8_t option) {
    return {telnet::iac, verb, option};
}

std::vector<std::uint8_t> comPortCommand(std::uint8_t code, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> out = {telnet::iac, telnet::sb, telnet::optionComPort, code};
    appendEscapedData(value.data(), value.size(), out);
    out.push_back(telnet::iac);
    out.push_back(telnet::se);
    return out;
}

std::vector<std::uint8_t> baudRateBytes(std::uint32_t baud) {
    return {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
            static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
}
