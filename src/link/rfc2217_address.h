// Port names of the form rfc2217://host[:port]: a serial port that a server
// on another machine shares through RFC 2217.
#pragma once

#include <optional>
#include <string>

inline constexpr const char* rfc2217Scheme = "rfc2217://";
// Telnet's own port, where a name gives none.
inline constexpr int rfc2217DefaultPort = 23;

struct RemoteAddress {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = rfc2217DefaultPort;
};

// True for every name that starts with rfc2217:// (whether or not the rest
// is well formed).
bool isRemotePortName(const std::string& name);

// The host and port of a well-formed name; nothing when the host is missing
// or the port is not a number from 1 to 65535. pyserial's options after a
// "?" are not taken.
std::optional<RemoteAddress> parseRemoteAddress(const std::string& name);
