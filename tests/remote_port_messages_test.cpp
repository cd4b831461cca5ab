// The texts for a port on another machine that cannot be used.
#include <gtest/gtest.h>

#include <cerrno>

#include "app/remote_port_messages.h"
#include "support/case_name.h"

namespace {

const std::string port = "rfc2217://board-7:3000";
using Kind = RemotePortFailure::Kind;

RemotePortFailure failure(Kind kind, int errnum = 0, std::string detail = {}, std::string setting = {},
                          long wanted = 0, long got = 0) {
    RemotePortFailure f;
    f.kind = kind;
    f.errnum = errnum;
    f.detail = std::move(detail);
    f.setting = std::move(setting);
    f.wanted = wanted;
    f.got = got;
    return f;
}

struct MessageCase {
    const char* what;
    RemotePortFailure failure;
    std::string expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.what; }

class RemoteMessage : public testing::TestWithParam<MessageCase> {};

// Each says what happened on its first line and what to do on the indented
// ones below; none is wider than a terminal.
TEST_P(RemoteMessage, SaysWhatHappenedAndWhatToDo) {
    const MessageCase& c = GetParam();
    const std::string text = remotePortFailureMessage(port, c.failure);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.rfind("Error: ", 0), 0u);
    std::size_t start = 0;
    for (int line = 0; start <= text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
        if (line > 0) {
            EXPECT_EQ(text.compare(start, 2, "  "), 0) << text;
        }
        start = end + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RemoteMessage,
    testing::Values(
        MessageCase{"device open failure",
                    failure(Kind::serverClosed, ECONNRESET, "\r\nDevice open failure: Value or file not found\r\n"),
                    "Error: rfc2217://board-7:3000: the server cannot open its serial device:\n"
                    "  \"Device open failure: Value or file not found\"\n"
                    "  Is the adapter plugged in on that machine, and is the device in the\n"
                    "  server's configuration (ser2net: connector) its name there?"},
        MessageCase{"port in use", failure(Kind::serverClosed, ECONNRESET, "Port already in use\r\n"),
                    "Error: rfc2217://board-7:3000 is in use: the server said \"Port already in use\"\n"
                    "  Another client holds it (a console, another upload, labgrid's serial\n"
                    "  driver): close that connection, then try again."},
        MessageCase{"closed with other words", failure(Kind::serverClosed, ECONNRESET, "go away\x01\n"),
                    "Error: rfc2217://board-7:3000: the server closed the connection:\n"
                    "  \"go away?\"\n"
                    "  Its log says why (on that machine: journalctl -u ser2net)."},
        MessageCase{"closed without a word", failure(Kind::serverClosed, ECONNRESET),
                    "Error: rfc2217://board-7:3000: the server closed the connection\n"
                    "  It gave no reason; its log may (on that machine: journalctl -u ser2net)."},
        MessageCase{"refused", failure(Kind::unreachable, ECONNREFUSED),
                    "Error: cannot connect to rfc2217://board-7:3000: nothing listens there\n"
                    "  Is the server (ser2net) running on that machine, and is this the port\n"
                    "  of its connection (accepter: telnet(rfc2217),tcp,PORT)?"},
        MessageCase{"no answer to the connect", failure(Kind::unreachable, ETIMEDOUT),
                    "Error: cannot connect to rfc2217://board-7:3000: no answer within 3 s\n"
                    "  Is the machine up and reachable (ping, ssh)? A firewall may drop\n"
                    "  the connection; reach the server through an SSH tunnel instead."},
        MessageCase{"unknown host", failure(Kind::nameUnknown, ENOENT, "Name or service not known"),
                    "Error: cannot find the host of rfc2217://board-7:3000\n"
                    "  The resolver says: Name or service not known\n"
                    "  Check the host's name, or give its address (rfc2217://192.0.2.7:3000)."},
        MessageCase{"not RFC 2217", failure(Kind::notRfc2217, EPROTO, "SSH-2.0-OpenSSH_9.2\r\n"),
                    "Error: rfc2217://board-7:3000 does not speak RFC 2217 (no COM-PORT-OPTION)\n"
                    "  Something else listens on that port. A ser2net connection needs\n"
                    "  accepter: telnet(rfc2217),tcp,PORT in its configuration.\n"
                    "  It said: \"SSH-2.0-OpenSSH_9.2\""},
        MessageCase{"a setting unanswered", failure(Kind::noAnswer, ETIMEDOUT, {}, "speed", 57600),
                    "Error: rfc2217://board-7:3000: the speed setting was not answered\n"
                    "  The server took the connection but gave no answer within 3 s: restart\n"
                    "  it (on that machine: systemctl restart ser2net)."},
        MessageCase{"a setting refused", failure(Kind::settingRefused, EINVAL, {}, "stop size", 2, 1),
                    "Error: rfc2217://board-7:3000: the server refused the stop size setting\n"
                    "  It took 1 stop bit, not 2 stop bits. The board's line needs 57600 baud,\n"
                    "  8 data bits, no parity, 2 stop bits and no flow control: the device behind\n"
                    "  the server must be able to run them."},
        MessageCase{"a bad name", failure(Kind::badName, EINVAL),
                    "Error: rfc2217://board-7:3000 is not a port on another machine\n"
                    "  Write rfc2217://HOST:PORT, e.g. rfc2217://localhost:3000."}),
    NameByWhat());

TEST(RemoteMessage, OneNamedLineWithoutModemLinesIsAnError) {
    EXPECT_EQ(remoteNoModemLinesMessage(port, ResetMode::rtsOnly),
              "Error: the server behind rfc2217://board-7:3000 cannot move DTR or RTS\n"
              "  With --reset=rts the board would not be restarted. Give the server a\n"
              "  serial adapter with modem lines, or use --reset=manual and press the\n"
              "  board's reset button when asked.");
}

TEST(RemoteMessage, QuotesOneShortPrintableLine) {
    EXPECT_EQ(quotedServerText("\r\n\r\nabc\r\ndef"), "\"abc\"");
    EXPECT_EQ(quotedServerText(std::string(70, 'x'), 10), "\"xxxxxxxxxx...\"");
    EXPECT_EQ(quotedServerText(std::string("a\0b\xff", 4)), "\"a?b?\"");
}

}  // namespace
