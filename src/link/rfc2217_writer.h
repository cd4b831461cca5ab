// The writing side of a Telnet connection to a serial port server: pure
// encoders of serial data, option negotiation and COM-PORT-OPTION commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Appends `size` bytes of serial data with every IAC doubled.
void appendEscapedData(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

// IAC verb option.
std::vector<std::uint8_t> negotiation(std::uint8_t verb, std::uint8_t option);

// IAC SB COM-PORT-OPTION code value IAC SE, an IAC in the value doubled.
std::vector<std::uint8_t> comPortCommand(std::uint8_t code, const std::vector<std::uint8_t>& value);

// A baud rate as SET-BAUDRATE carries it: four bytes, most significant first.
std::vector<std::uint8_t> baudRateBytes(std::uint32_t baud);
