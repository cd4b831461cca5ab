#include "app/command_line.h"

std::string portName;
std::string fileName;
bool showBar = true;

namespace {
constexpr std::size_t argumentLimit = 255;
constexpr std::string_view barSwitch = "notxbar";
}  // namespace

std::string_view usageText() {
    return "Syntax:\n"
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
}

std::string versionText() {
    return std::string("stm8_corvex ") + CORVEX_VERSION + "\n";
}

std::string cutArgument(std::string_view argument) {
    return std::string(argument.substr(0, argumentLimit));
}

CommandLineRequest readCommandLine(int argc, const char* const* argv) {
    if (argc == 2) {
        const std::string_view only = argv[1];
        if (only == "-h" || only == "--help") return CommandLineRequest::help;
        if (only == "--version") return CommandLineRequest::version;
    }
    if (argc < 3) return CommandLineRequest::usage;
    portName = cutArgument(argv[1]);
    fileName = cutArgument(argv[2]);
    // Exactly this word, case and length included; later arguments are ignored.
    showBar = !(argc >= 4 && std::string_view(argv[3]) == barSwitch);
    return CommandLineRequest::upload;
}

std::string unknownOptionWarning(int argc, const char* const* argv) {
    if (argc < 4 || std::string_view(argv[3]) == barSwitch) return {};
    return "stm8_corvex: unknown option '" + std::string(argv[3]) + "' (only 'notxbar' is known); the progress bar stays on\n";
}
