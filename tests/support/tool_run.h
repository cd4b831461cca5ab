// Helpers for running stm8_corvex itself in the process tests.
#pragma once

#include <regex>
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

// Runs the tool with the given arguments; with a modem log path, under the
// modem-line aid.
inline RunResult runTool(const std::vector<std::string>& args, const std::string& modemLog = {},
                         RunOptions options = {}) {
    std::vector<std::string> argv = {CORVEX_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!modemLog.empty()) {
        options.env.push_back(std::string("LD_PRELOAD=") + MODEM_AID_LIB);
        options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        options.env.push_back("MODEM_AID_LOG=" + modemLog);
    }
    return runProcess(argv, options);
}

// Every seconds figure ("12.34s  ") written as "Fs  ".
inline std::string withoutFigures(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(-?\d+\.\d\ds  )"), "Fs  ");
}
