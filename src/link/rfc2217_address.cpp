#include "link/rfc2217_address.h"

#include <cctype>
#include <cstring>

bool isRemotePortName(const std::string& name) {
    return name.rfind(rfc2217Scheme, 0) == 0;
}

std::optional<RemoteAddress> parseRemoteAddress(const std::string& name) {
    if (!isRemotePortName(name)) return std::nullopt;
    std::string rest = name.substr(std::strlen(rfc2217Scheme));
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    RemoteAddress address;
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        address.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const std::size_t colon = rest.find(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
    }
    if (address.host.empty()) return std::nullopt;
    for (const char c : address.host) {
        if (c == '/' || c == '?' || c == '@' || std::isspace(static_cast<unsigned char>(c)) != 0) return std::nullopt;
    }
    if (!portText.empty()) {
        if (portText.size() > 5) return std::nullopt;
        int port = 0;
        for (const char c : portText) {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
        address.port = port;
    }
    return address;
}
