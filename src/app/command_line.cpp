#include "app/command_line.h"

std::string portName;
std::string fileName;
bool showBar = true;

namespace {
constexpr std::size_t argumentLimit = 255;
}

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

std::string cutArgument(std::string_view argument) {
    return std::string(argument.substr(0, argumentLimit));
}

bool readCommandLine(int argc, const char* const* argv) {
    if (argc < 3) return false;
    portName = cutArgument(argv[1]);
    fileName = cutArgument(argv[2]);
    // Exactly this word, case and length included; later arguments are ignored.
    showBar = !(argc >= 4 && std::string_view(argv[3]) == "notxbar");
    return true;
}
