#include "app/remote_port_messages.h"

#include <cerrno>
#include <cstring>

#include "link/rfc2217_codes.h"

namespace {

using Kind = RemotePortFailure::Kind;

std::string valueText(const std::string& setting, long value) {
    if (value < 0) return "something else";
    if (setting == "speed") return std::to_string(value) + " baud";
    if (setting == "data size") return std::to_string(value) + " bits";
    if (setting == "parity") {
        switch (value) {
            case comport::parityNone: return "none";
            case comport::parityOdd: return "odd";
            case comport::parityEven: return "even";
            case 4: return "mark";
            case 5: return "space";
            default: break;
        }
    }
    if (setting == "stop size") {
        switch (value) {
            case comport::stopOne: return "1 stop bit";
            case comport::stopTwo: return "2 stop bits";
            case 3: return "1.5 stop bits";
            default: break;
        }
    }
    if (setting == "flow control") {
        switch (value) {
            case comport::controlNoFlow: return "none";
            case comport::controlSoftwareFlow: return "XON/XOFF";
            case comport::controlHardwareFlow: return "RTS/CTS";
            default: break;
        }
    }
    return "value " + std::to_string(value);
}

bool says(const std::string& text, const char* phrase) {
    return text.find(phrase) != std::string::npos;
}

std::string closedMessage(const std::string& portName, const std::string& text) {
    if (says(text, "Device open failure")) {
        return "Error: " + portName + ": the server cannot open its serial device:" +
               "\n  " + quotedServerText(text) +
               "\n  Is the adapter plugged in on that machine, and is the device in the" +
               "\n  server's configuration (ser2net: connector) its name there?";
    }
    if (says(text, "Port already in use")) {
        return "Error: " + portName + " is in use: the server said \"Port already in use\"" +
               "\n  Another client holds it (a console, another upload, labgrid's serial" +
               "\n  driver): close that connection, then try again.";
    }
    if (!text.empty()) {
        return "Error: " + portName + ": the server closed the connection:" + "\n  " +
               quotedServerText(text) + "\n  Its log says why (on that machine: journalctl -u ser2net).";
    }
    return "Error: " + portName + ": the server closed the connection" +
           "\n  It gave no reason; its log may (on that machine: journalctl -u ser2net).";
}

std::string unreachableMessage(const std::string& portName, int errnum) {
    if (errnum == ECONNREFUSED) {
        return "Error: cannot connect to " + portName + ": nothing listens there" +
               "\n  Is the server (ser2net) running on that machine, and is this the port" +
               "\n  of its connection (accepter: telnet(rfc2217),tcp,PORT)?";
    }
    if (errnum == ETIMEDOUT) {
        return "Error: cannot connect to " + portName + ": no answer within 3 s" +
               "\n  Is the machine up and reachable (ping, ssh)? A firewall may drop" +
               "\n  the connection; reach the server through an SSH tunnel instead.";
    }
    return "Error: cannot connect to " + portName + ": " + std::strerror(errnum) +
           "\n  Check the network to that machine (ping, ssh) and the host's name.";
}

}  // namespace

std::string quotedServerText(const std::string& text, std::size_t most) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == '\r' || text[start] == '\n' || text[start] == ' ')) ++start;
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    for (std::size_t i = start; i < end && line.size() < most; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        line += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (end - start > most) line += "...";
    return "\"" + line + "\"";
}

std::string remotePortFailureMessage(const std::string& portName, const RemotePortFailure& failure) {
    switch (failure.kind) {
        case Kind::badName:
            return "Error: " + portName + " is not a port on another machine" +
                   "\n  Write rfc2217://HOST:PORT, e.g. rfc2217://localhost:3000.";
        case Kind::nameUnknown:
            return "Error: cannot find the host of " + portName + "\n  The resolver says: " + failure.detail +
                   "\n  Check the host's name, or give its address (rfc2217://192.0.2.7:3000).";
        case Kind::unreachable:
            return unreachableMessage(portName, failure.errnum);
        case Kind::notRfc2217: {
            std::string message = "Error: " + portName + " does not speak RFC 2217 (no COM-PORT-OPTION)" +
                                  "\n  Something else listens on that port. A ser2net connection needs" +
                                  "\n  accepter: telnet(rfc2217),tcp,PORT in its configuration.";
            if (!failure.detail.empty()) message += "\n  It said: " + quotedServerText(failure.detail);
            return message;
        }
        case Kind::serverClosed:
            return closedMessage(portName, failure.detail);
        case Kind::noAnswer:
            return "Error: " + portName + ": the " + failure.setting + " setting was not answered" +
                   "\n  The server took the connection but gave no answer within 3 s: restart" +
                   "\n  it (on that machine: systemctl restart ser2net).";
        case Kind::settingRefused:
            return "Error: " + portName + ": the server refused the " + failure.setting + " setting" +
                   "\n  It took " + valueText(failure.setting, failure.got) + ", not " +
                   valueText(failure.setting, failure.wanted) + ". The board's line needs 57600 baud," +
                   "\n  8 data bits, no parity, 2 stop bits and no flow control: the device behind" +
                   "\n  the server must be able to run them.";
        case Kind::none:
            break;
    }
    return "Error: cannot use " + portName;
}

std::string remoteNoModemLinesMessage(const std::string& portName, ResetMode reset) {
    const std::string option = reset == ResetMode::rtsOnly ? "--reset=rts" : "--reset=dtr";
    return "Error: the server behind " + portName + " cannot move DTR or RTS" +
           "\n  With " + option + " the board would not be restarted. Give the server a" +
           "\n  serial adapter with modem lines, or use --reset=manual and press the" +
           "\n  board's reset button when asked.";
}
