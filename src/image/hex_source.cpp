#include "image/hex_source.h"

#include <cerrno>
#include <unistd.h>

HexSource readHexSource(int fd, std::size_t limit) {
    HexSource source;
    constexpr std::size_t chunk = 65536;
    for (;;) {
        const std::size_t used = source.text.size();
        source.text.resize(used + chunk);
        const ssize_t n = ::read(fd, source.text.data() + used, chunk);
        if (n < 0 && errno == EINTR) {
            source.text.resize(used);
            continue;
        }
        source.text.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0) {
            source.readError = errno;
            return source;
        }
        if (n == 0) return source;
        if (source.text.size() > limit) {
            source.tooLarge = true;
            source.text.clear();
            return source;
        }
    }
}

bool couldBeHexText(std::string_view text) {
    if (text.empty()) return true;
    if (text.find('\0') != std::string_view::npos) return false;
    if (text.front() == ':') return true;
    for (std::size_t at = text.find_first_of("\r\n"); at != std::string_view::npos;
         at = text.find_first_of("\r\n", at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == ':') return true;
    }
    return false;
}
