// What the probe says, step by step: pure texts of its findings. Each step is
// one line, " Label:  finding"; the verdict closes the report.
#pragma once

#include <string>

#include "link/board_probe.h"
#include "link/bootloader_commands.h"
#include "link/serial_port.h"

// How the board's program comes to run again after the probe.
enum class ProbeEnd { afterWindow, restarted, pressReset, nothingStored, startedNow };

struct ProbeFindings {
    std::string port;
    std::string adapter;  // "FTDI FT232R USB UART", or "" when sysfs knows nothing of it
    bool remote = false;  // a port on another machine (rfc2217://)
    int roundTripMs = 0;  // the network's round trip to its server
    bool modemLines = true;
    SerialPort::LowLatency lowLatency = SerialPort::LowLatency::notOffered;
    Reply echo = Reply::nothing;
    Reply dtr = Reply::nothing;
    Reply rts = Reply::nothing;
    Reply button = Reply::nothing;
    Reply before = Reply::nothing;  // the command byte before any restart
    bool listensAllTheTime = false;  // it still answered after the bootloader's wait
    bool dtrTried = false;
    bool rtsTried = false;
    bool buttonTried = false;
    Identity identity;
    bool identityAsked = false;
    // Version 3 tells what it holds through its stage: the entry word as
    // its flash holds it, when the stage answered.
    bool entryKnown = false;
    std::uint8_t entry[4] = {};
    bool stageStarted = false;  // the stage started the stored program again
    ProbeEnd end = ProbeEnd::restarted;
};

std::string probePortLine(const ProbeFindings& f);
std::string probeModemLine(const ProbeFindings& f);
std::string probeLatencyLine(const ProbeFindings& f);
// A port on another machine: the network's round trip, in place of the
// latency line.
std::string probeRoundTripLine(const ProbeFindings& f);
std::string probeEchoLine(const ProbeFindings& f);
// Whether a bootloader answered before any restart, and then whether it
// still did after its wait.
std::string probeBeforeLine(const ProbeFindings& f);

// `label` is "Reset on DTR", "Reset on RTS" or "Reset button".
std::string probeResetLine(const std::string& label, Reply reply);
std::string probeIdentityLine(const ProbeFindings& f);
std::string probeEndLine(const ProbeFindings& f);
// " Result: ..." and " Next: ..." lines.
std::string probeVerdict(const ProbeFindings& f);

// True when some way of restarting the board brought a bootloader's answer.
bool bootloaderAnswered(const ProbeFindings& f);
