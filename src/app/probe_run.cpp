#include "app/probe_run.h"

#include <cstdlib>

#include "app/command_line.h"
#include "app/port_setup.h"
#include "system/port_survey.h"
#include "app/probe_messages.h"
#include "app/run_end.h"
#include "app/signals.h"
#include "console/console_output.h"
#include "link/board_probe.h"
#include "link/bootloader_commands.h"
#include "link/line_routines.h"
#include "link/port_instance.h"
#include "link/rfc2217_address.h"
#include "link/upload.h"

namespace {

constexpr int buttonWindowMs = 10000;
// After a command byte and nothing more, our bootloader gives up the upload
// after 1 s of silence and listens again, for 1 s, before it starts a stored
// program. Both are counted in cycles: up to twice as long on a chip whose
// code from RAM runs as slowly as the simulator counts it.
constexpr int handshakeGivenUpMs = 2500;
constexpr int listeningWindowMs = 2500;

std::string adapterName(const std::string& port) {
    const char* sys = std::getenv("CORVEX_TEST_SYS_ROOT");
    const char* dev = std::getenv("CORVEX_TEST_DEV_ROOT");
    const std::vector<SerialAdapter> adapters = listSerialAdapters(sys != nullptr && *sys != '\0' ? sys : "/sys",
                                                                   dev != nullptr && *dev != '\0' ? dev : "/dev");
    const SerialAdapter* adapter = adapterOf(port, adapters);
    return adapter == nullptr ? std::string() : adapter->description;
}

// Opening the port can itself restart the board (a line wired to NRST that
// the open asserts), or a chip without a program sits in its bootloader:
// either would answer whatever line is pulsed. Such a bootloader is left to
// give up and start its program before the lines are tried.
void tryWithoutRestart(ProbeFindings& f) {
    f.before = commandWithoutRestart();
    if (f.before != Reply::answer) return;
    writeLine(probeBeforeLine(f));
    pauseMs(handshakeGivenUpMs + listeningWindowMs);
    if (commandWithoutRestart() != Reply::answer) return;
    f.listensAllTheTime = true;
    writeLine(probeBeforeLine(f));
}

void tryLines(ProbeFindings& f) {
    if (!f.modemLines || resetMode == ResetMode::button || f.listensAllTheTime) return;
    if (resetMode != ResetMode::rtsOnly) {
        f.dtrTried = true;
        f.dtr = commandAfterRestart(ResetMode::dtrOnly);
        writeLine(probeResetLine("Reset on DTR", f.dtr));
    }
    if (resetMode != ResetMode::dtrOnly) {
        f.rtsTried = true;
        f.rts = commandAfterRestart(ResetMode::rtsOnly);
        writeLine(probeResetLine("Reset on RTS", f.rts));
    }
}

// Version 3 says what it holds through its stage, which it loads after a
// handshake: safe now that it named itself, and nothing is written. The
// head bytes only have to be a program's (an INT first, one block).
void lookThroughTheStage(ProbeFindings& f) {
    if (!f.identity.answered || f.identity.version < 3) return;
    BoardLook look;
    UploadSettings settings;
    settings.showBar = false;
    settings.listening = true;
    const UploadOutcome outcome = lookThroughStage(settings, {0x82, 0x00, 0x80, 0x04}, 1, true, look);
    if (outcome.status != UploadStatus::done) return;
    f.entryKnown = true;
    std::copy(look.entry.begin(), look.entry.end(), f.entry);
    f.identity.blocks = static_cast<unsigned>(look.blockCrcs.size());
    f.stageStarted = look.started;
}

// Who answered, asked while the bootloader listens: after a fresh restart
// on a line that works, or once it has given up the handshake the command
// byte began.
void identify(ProbeFindings& f, ResetMode line) {
    f.identityAsked = true;
    if (line == ResetMode::button) {
        pauseMs(handshakeGivenUpMs);
    } else if (restartIntoBootloader(line) != Restart::done) {
        return;
    }
    f.identity = identifyBootloader(areaCrcBoundMs);
    lookThroughTheStage(f);
    writeLine(probeIdentityLine(f));
}

// Our bootloader listens after identify and starts its program when its
// window has passed; any other is restarted once more.
void restartAtTheEnd(ProbeFindings& f, ResetMode line) {
    if (f.stageStarted) {
        f.end = ProbeEnd::startedNow;
    } else if (f.identity.answered) {
        f.end = f.identity.blocks > 0 ? ProbeEnd::afterWindow : ProbeEnd::nothingStored;
    } else if (line != ResetMode::button) {
        [[maybe_unused]] const bool pulsed = pulseReset(line);
        f.end = ProbeEnd::restarted;
    } else {
        f.end = ProbeEnd::pressReset;
    }
    writeLine(probeEndLine(f));
}

}  // namespace

void endWithProbe() {
    holdJobControlStops();
    enterStage(RunStage::lookingOnly);
    ProbeFindings f;
    f.port = portName;
    f.remote = isRemotePortName(portName);
    if (!f.remote) f.adapter = adapterName(portName);
    writeLine(probePortLine(f));
    f.modemLines = serialPort->modemLinesWork();
    writeLine(probeModemLine(f));
    if (f.remote) {
        f.roundTripMs = serialPort->roundTripMs();
        writeLine(probeRoundTripLine(f));
    } else {
        f.lowLatency = lowLatency;
        writeLine(probeLatencyLine(f));
    }
    f.echo = echoTest();
    writeLine(probeEchoLine(f));
    if (f.echo != Reply::echo) tryWithoutRestart(f);
    tryLines(f);
    ResetMode working = f.dtr == Reply::answer ? ResetMode::dtrOnly : ResetMode::rtsOnly;
    // A joined TX and RX answers everything with itself: no button helps;
    // nor does it where the bootloader listens all the time.
    if (f.dtr != Reply::answer && f.rts != Reply::answer && f.echo != Reply::echo && !f.listensAllTheTime) {
        // A bootloader that took a command byte without its answer reaching
        // us would take the button's bytes for head bytes: it gives up first.
        if (f.dtrTried || f.rtsTried) pauseMs(handshakeGivenUpMs);
        writeLine("Press the board's reset button now (10 s)...");
        f.buttonTried = true;
        f.button = askWhileButtonPressed(buttonWindowMs, f.identity);
        writeLine(probeResetLine("Reset button", f.button));
        working = ResetMode::button;
        if (f.identity.answered) {
            f.identityAsked = true;
            lookThroughTheStage(f);
            writeLine(probeIdentityLine(f));
        }
    }
    if (f.listensAllTheTime) {
        // It listens now, its handshake given up: ask it directly.
        pauseMs(handshakeGivenUpMs);
        f.identity = identifyBootloader(areaCrcBoundMs);
        lookThroughTheStage(f);
        writeLine(probeIdentityLine(f));
    } else if (bootloaderAnswered(f)) {
        if (!f.identityAsked) identify(f, working);
        restartAtTheEnd(f, working);
    }
    writeLine(probeVerdict(f));
    releaseJobControlStops();
    releasePort();
    endRun(bootloaderAnswered(f) ? exitSuccess : exitFailure);
}
