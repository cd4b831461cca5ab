#include "image/hex_text_reader.h"

#include <cerrno>
#include <unistd.h>

bool HexTextReader::fill() {
    if (atEnd_) return false;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            position_ = 0;
            size_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError_ = errno;
        atEnd_ = true;
        return false;
    }
}

bool HexTextReader::nextLine(std::string& line) {
    line.clear();
    tooLong_ = false;
    bool sawAnything = false;
    for (;;) {
        if (position_ == size_ && !fill()) {
            if (readError_ != 0) return false;
            break;
        }
        const char c = buffer_[position_++];
        if (skipLineFeed_) {
            skipLineFeed_ = false;
            if (c == '\n') continue;
        }
        sawAnything = true;
        if (c == '\n') break;
        if (c == '\r') {
            skipLineFeed_ = true;
            break;
        }
        if (line.size() < keptLimit) {
            line += c;
        } else if (c != ' ' && c != '\t') {
            tooLong_ = true;
        }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return sawAnything;
}
