#include "console/console_output.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app/run_end.h"

namespace {

constexpr std::size_t bufferSize = 256;

struct OutputState {
    int fd = STDOUT_FILENO;
    int terminalKnown = -1;  // -1: not decided yet, else 0 or 1
    std::array<char, bufferSize> buffer{};
    std::size_t used = 0;
};

OutputState& state() {
    static OutputState s;
    return s;
}

void writeAll(const char* data, std::size_t size) {
    OutputState& s = state();
    while (size > 0) {
        const ssize_t n = ::write(s.fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            failIo("cannot write to standard output", errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool stdoutIsTerminal() {
    OutputState& s = state();
    if (s.terminalKnown < 0) s.terminalKnown = ::isatty(s.fd) == 1 ? 1 : 0;
    return s.terminalKnown == 1;
}

void flushOutput() {
    OutputState& s = state();
    if (s.used == 0) return;
    // Empty the buffer before writing, so that a failing write that ends the
    // run does not try to write the same bytes again on its way out.
    std::array<char, bufferSize> pending = s.buffer;
    const std::size_t size = s.used;
    s.used = 0;
    writeAll(pending.data(), size);
}

void writeText(std::string_view text) {
    OutputState& s = state();
    while (!text.empty()) {
        const std::size_t room = bufferSize - s.used;
        const std::size_t take = text.size() < room ? text.size() : room;
        std::memcpy(s.buffer.data() + s.used, text.data(), take);
        s.used += take;
        text.remove_prefix(take);
        if (s.used == bufferSize) flushOutput();
    }
    if (stdoutIsTerminal()) flushOutput();
}

void writeLine(std::string_view text) {
    // One write operation: the text and its line end reach a terminal together.
    std::string line(text);
    line += '\n';
    writeText(line);
}

void redirectOutputForTest(int fd, bool isTerminal) {
    OutputState& s = state();
    s.fd = fd;
    s.terminalKnown = isTerminal ? 1 : 0;
}
