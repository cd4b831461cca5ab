#include "app/command_line.h"

#include <vector>

std::string portName;
std::string fileName;
bool showBar = true;
Task task = Task::upload;
ResetMode resetMode = ResetMode::bothLines;
LineSpeed lineSpeed = LineSpeed::automatic;

namespace {

// Longer names were once cut to this length, which could open another file
// than the one named; now they are refused.
constexpr std::size_t nameLimit = 255;
constexpr std::string_view barSwitch = "notxbar";
constexpr std::string_view resetOption = "--reset=";
constexpr std::string_view speedOption = "--speed=";
constexpr int usageStatus = 2;
constexpr int failureStatus = 1;

CommandLineReading mistake(std::string message, int status = usageStatus) {
    return {CommandLineRequest::mistake, std::move(message), status};
}

bool readLineSpeed(std::string_view value, LineSpeed& speed) {
    if (value == "auto") speed = LineSpeed::automatic;
    else if (value == "57600") speed = LineSpeed::base;
    else if (value == "250000") speed = LineSpeed::fast;
    else return false;
    return true;
}

bool readResetMode(std::string_view value, ResetMode& mode) {
    if (value == "both") mode = ResetMode::bothLines;
    else if (value == "dtr") mode = ResetMode::dtrOnly;
    else if (value == "rts") mode = ResetMode::rtsOnly;
    else if (value == "manual") mode = ResetMode::button;
    else return false;
    return true;
}

// The options before the port. False, with `reading` set, on one the tool
// does not know.
bool readOptions(const std::vector<std::string_view>& args, std::size_t& next, CommandLineReading& reading) {
    for (; next < args.size() && args[next].size() > 1 && args[next][0] == '-'; ++next) {
        const std::string_view arg = args[next];
        if (arg == "-h" || arg == "--help") {
            reading.request = CommandLineRequest::help;
        } else if (arg == "-V" || arg == "--version") {
            if (reading.request != CommandLineRequest::help) reading.request = CommandLineRequest::version;
        } else if (arg == "--probe") {
            task = Task::probe;
        } else if (arg == "--verify") {
            task = Task::verify;
        } else if (arg.substr(0, resetOption.size()) == resetOption) {
            if (!readResetMode(arg.substr(resetOption.size()), resetMode)) {
                reading = mistake("Error: --reset takes dtr, rts, both or manual, not '" +
                                  std::string(arg.substr(resetOption.size())) + "'");
                return false;
            }
        } else if (arg.substr(0, speedOption.size()) == speedOption) {
            if (!readLineSpeed(arg.substr(speedOption.size()), lineSpeed)) {
                reading = mistake("Error: --speed takes auto, 57600 or 250000, not '" +
                                  std::string(arg.substr(speedOption.size())) + "'");
                return false;
            }
        } else {
            reading = mistake("Error: unknown option " + std::string(arg) +
                              "\n  The options come before the port; stm8_corvex --help lists them.");
            return false;
        }
    }
    return true;
}

// An option of the tool's, or anything that starts with "--": given after
// the port, it would be taken for a plain word and the upload would go on
// without it. A third word of a single hyphen ("-notxbar") stays a word.
bool looksLikeAnOption(std::string_view arg) {
    return arg.substr(0, 2) == "--" || arg == "-h" || arg == "-V";
}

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

std::string helpText() {
    return std::string(usageText()) +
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
}

std::string versionText() {
    return std::string("corvex_stm8 v0.1 (stm8_corvex ") + CORVEX_VERSION + ")\n";
}

CommandLineReading readCommandLine(int argc, const char* const* argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    CommandLineReading reading;
    std::size_t next = 0;
    if (!readOptions(args, next, reading)) return reading;
    if (reading.request != CommandLineRequest::run) return reading;
    const std::size_t needed = task == Task::probe ? 1 : 2;
    if (args.size() - next < needed) {
        if (task == Task::probe) return mistake("Error: --probe needs the port: stm8_corvex --probe /dev/ttyUSB0");
        if (task == Task::verify) {
            return mistake("Error: --verify needs the port and the HEX file: stm8_corvex --verify /dev/ttyUSB0 app.ihx");
        }
        return {CommandLineRequest::usage, {}, usageStatus};
    }
    for (std::size_t later = next; later < args.size(); ++later) {
        if (looksLikeAnOption(args[later])) {
            return mistake("Error: " + std::string(args[later]) + " after the port: options come first" +
                           "\n  For example: stm8_corvex --reset=dtr /dev/ttyUSB0 app.ihx; --help lists them.");
        }
    }
    if (task != Task::upload && args.size() - next > needed) {
        return mistake(std::string("Error: ") + (task == Task::probe ? "--probe takes the port only"
                                                                      : "--verify takes the port and the HEX file only") +
                       ", not '" + std::string(args[next + needed]) + "'");
    }
    if (args[next].size() > nameLimit) return mistake("Error: the port name is longer than 255 bytes", failureStatus);
    portName = std::string(args[next]);
    if (task == Task::probe) return reading;
    const std::string_view file = args[next + 1];
    if (file.size() > nameLimit) return mistake("Error: the file name is longer than 255 bytes", failureStatus);
    // "-" names standard input, as "" always did.
    fileName = file == "-" ? std::string() : std::string(file);
    // Exactly this word, case and length included; later arguments are ignored.
    showBar = !(args.size() > next + 2 && args[next + 2] == barSwitch);
    return reading;
}

std::string unknownOptionWarning(int argc, const char* const* argv) {
    std::size_t next = 1;
    while (next < static_cast<std::size_t>(argc) && argv[next][0] == '-' && argv[next][1] != '\0') ++next;
    if (task != Task::upload || static_cast<std::size_t>(argc) < next + 3) return {};
    const std::string_view third = argv[next + 2];
    if (third == barSwitch) return {};
    return "stm8_corvex: unknown option '" + std::string(third) + "': the bar stays on (notxbar turns it off)\n";
}
