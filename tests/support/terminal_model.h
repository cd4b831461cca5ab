// A minimal terminal for checking what a person sees: printable characters
// overwrite, CR returns to column 1, ESC [ n C moves right, LF starts a line.
// With a width, it behaves as terminals do at their right edge: the cursor
// stops there, a character written in the last column leaves it pending, and
// the next character goes to the start of a new line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

inline std::vector<std::string> renderTerminal(const std::string& bytes, std::size_t width = 0) {
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t column = 0;
    bool wrapPending = false;
    auto newLine = [&] {
        ++row;
        if (row == lines.size()) lines.emplace_back();
        column = 0;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
            wrapPending = false;
        } else if (c == '\n') {
            newLine();
            wrapPending = false;
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t j = i + 2;
            std::size_t n = 0;
            while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') n = n * 10 + static_cast<std::size_t>(bytes[j++] - '0');
            if (j < bytes.size() && bytes[j] == 'C') {
                column += n;
                if (width != 0 && column >= width) column = width - 1;
                wrapPending = false;
            }
            i = j;
        } else {
            if (wrapPending) {
                newLine();
                wrapPending = false;
            }
            std::string& line = lines[row];
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column] = c;
            if (width != 0 && column + 1 == width) {
                wrapPending = true;
            } else {
                ++column;
            }
        }
    }
    return lines;
}
