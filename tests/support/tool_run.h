// Helpers for running stm8_corvex itself in the process tests.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

inline const std::string usageBytes =
    "Syntax:\n"
    "stm8_corvex port filename [notxbar]\n"
    "\n"
    "  port      : port were the adapter is connected\n"
    "  filename  : file to be uploaded\n"
    "  notxbar   : optional, no bar graph is shown\n"
    "              (use it by call from an IDE)\n"
    "\n"
    "  Example   : stm8_corvex /dev/ttyUSB0 helloworld.ihx\n"
    "\n"
    "\n";

inline const std::string helpBytes =
    usageBytes +
    "Options, before the port:\n"
    "  --reset=MODE  how the board is restarted into its bootloader:\n"
    "                both  pulse DTR, then RTS (the default)\n"
    "                dtr   pulse DTR only      rts  pulse RTS only\n"
    "                manual  you press the board's reset button when asked\n"
    "  --speed=SPEED the line's speed while our bootloader (version 3) writes:\n"
    "                auto  250000 where the adapter runs at it exactly (CH340,\n"
    "                      CP210x, FTDI), else 57600 (the default)\n"
    "                57600, 250000  that speed\n"
    "  --verify      stm8_corvex --verify port filename: compare the board's program\n"
    "                with the file, writing nothing (exit 0: the same)\n"
    "  --probe       stm8_corvex --probe port: check the adapter, the wiring and the\n"
    "                bootloader, step by step, writing nothing\n"
    "  -h, --help    this text\n"
    "  -V, --version the version\n"
    "\n"
    "  filename - (or \"\") reads the HEX text from standard input.\n"
    "  port rfc2217://HOST:PORT is a port another machine shares (ser2net).\n";

// What our bootloader (version 2) receives for a program of `blocks` blocks:
// the command byte, four head bytes and the count, each block with its two
// check bytes, and the start command.
inline std::size_t wireSizeOfOurs(std::size_t blocks) {
    return 6 + 66 * blocks + 1;
}

// The warning for a port whose driver has no modem lines (a pseudo-terminal
// without the modem-line aid).
inline std::string noModemLinesWarning(const std::string& port) {
    return " Warning: " + port + " has no DTR/RTS lines: the tool did not restart the board\n";
}

// ASAN_OPTIONS for a sanitized process with the aid preloaded: the runtime
// must not insist on coming first; everything else as inherited.
inline std::string preloadAsanOptions() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string value = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (inherited != nullptr && *inherited != '\0') value += std::string(":") + inherited;
    return value;
}

// Runs the tool with the given arguments; with a modem log path, under the
// modem-line aid.
inline RunResult runTool(const std::vector<std::string>& args, const std::string& modemLog = {},
                         RunOptions options = {}) {
    std::vector<std::string> argv = {CORVEX_EXE};
    // Another user may not reach the build folder (a checkout below a private
    // folder): that user runs a copy from a folder anyone may enter.
    TempDir reachable;
    if (!options.asUser.empty()) {
        argv[0] = reachable.path() + "/stm8_corvex";
        std::filesystem::copy_file(CORVEX_EXE, argv[0]);
        std::filesystem::permissions(argv[0], std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    if (!modemLog.empty()) {
        options.env.push_back(std::string("LD_PRELOAD=") + MODEM_AID_LIB);
        options.env.push_back(preloadAsanOptions());
        options.env.push_back("MODEM_AID_LOG=" + modemLog);
    }
    return runProcess(argv, options);
}

// `text` with every `from` replaced by `to`: for placeholders such as
// <file> and <port> in expected output.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Every seconds figure ("12.34s  ", "-0.00s  ") written as `figure`.
inline std::string replaceFigures(const std::string& text, const std::string& figure) {
    std::string result;
    std::size_t i = 0;
    auto digit = [&text](std::size_t at) { return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; };
    while (i < text.size()) {
        std::size_t j = i;
        if (text[j] == '-') ++j;
        const std::size_t digitsStart = j;
        while (digit(j)) ++j;
        if (j > digitsStart && text.compare(j, 1, ".") == 0 && digit(j + 1) && digit(j + 2) &&
            text.compare(j + 3, 3, "s  ") == 0 && (i == 0 || !digit(i - 1))) {
            result += figure;
            i = j + 3;
        } else {
            result += text[i++];
        }
    }
    return result;
}

inline std::string withoutFigures(const std::string& text) {
    return replaceFigures(text, "F");
}
