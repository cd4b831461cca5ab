// Points the program's standard output buffer at a temporary file for one
// test and hands back what was written.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

#include "console/console_output.h"

class CapturedOutput {
public:
    explicit CapturedOutput(bool asTerminal = false) : file_(std::tmpfile()) {
        redirectOutputForTest(::fileno(file_), asTerminal);
    }
    ~CapturedOutput() {
        flushOutput();
        redirectOutputForTest(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
        std::fclose(file_);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Everything written so far; the capture starts empty again.
    std::string take() {
        flushOutput();
        std::string text;
        std::rewind(file_);
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text.append(chunk, n);
        std::fflush(file_);
        [[maybe_unused]] int ignored = ::ftruncate(::fileno(file_), 0);
        std::rewind(file_);
        return text;
    }

private:
    std::FILE* file_;
};
