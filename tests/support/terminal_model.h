// A minimal terminal for checking what a person sees: printable characters
// overwrite, CR returns to column 1, ESC [ n C moves right, LF starts a line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

inline std::vector<std::string> renderTerminal(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t j = i + 2;
            std::size_t n = 0;
            while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') n = n * 10 + static_cast<std::size_t>(bytes[j++] - '0');
            if (j < bytes.size() && bytes[j] == 'C') column += n;
            i = j;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    return lines;
}
