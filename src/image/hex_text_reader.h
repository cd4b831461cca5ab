// Splits the bytes of a descriptor into lines at LF, CR LF or a lone CR.
#pragma once

#include <array>
#include <cstddef>
#include <string>

class HexTextReader {
public:
    explicit HexTextReader(int fd) : fd_(fd) {}

    // The next line without its line end and without trailing blanks and tabs,
    // kept up to keptLimit characters. Returns false at the end of the input
    // or on a read error (then readError() is set).
    bool nextLine(std::string& line);

    // True when the last line had more than keptLimit characters before its
    // trailing blanks.
    bool lineTooLong() const { return tooLong_; }
    int readError() const { return readError_; }

    // Long enough for any legal record (521 characters) with blanks after it.
    static constexpr std::size_t keptLimit = 1024;

private:
    bool fill();

    int fd_;
    std::array<char, 65536> buffer_{};
    std::size_t position_ = 0;
    std::size_t size_ = 0;
    bool atEnd_ = false;
    bool skipLineFeed_ = false;  // the last line ended with CR: a following LF belongs to it
    bool tooLong_ = false;
    int readError_ = 0;
};
