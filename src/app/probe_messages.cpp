#include "app/probe_messages.h"

#include "app/run_messages.h"

#include "app/port_messages.h"
#include "app/verify_messages.h"

namespace {

// " Label:" in a column of 16, then the finding; an empty label continues
// the line above.
std::string line(const std::string& label, const std::string& finding) {
    std::string text = label.empty() ? std::string() : " " + label + ":";
    text.resize(16, ' ');
    return text + finding;
}

bool answered(Reply r) {
    return r == Reply::answer;
}

std::string ways(const ProbeFindings& f) {
    if (answered(f.dtr) && answered(f.rts)) return "a reset on DTR and on RTS";
    if (answered(f.dtr)) return "a reset on DTR";
    if (answered(f.rts)) return "a reset on RTS";
    return "the reset button";
}

}  // namespace

bool bootloaderAnswered(const ProbeFindings& f) {
    return answered(f.dtr) || answered(f.rts) || answered(f.button) || f.listensAllTheTime;
}

std::string probeBeforeLine(const ProbeFindings& f) {
    if (f.listensAllTheTime) {
        return line("No restart", "a bootloader answers, and still after its wait: it holds") + "\n" +
               line("", "no program, so which line restarts the board cannot be told");
    }
    return line("No restart", "a bootloader answers already (opening the port may have") + "\n" +
           line("", "restarted the board): waiting for it to give up");
}

std::string probePortLine(const ProbeFindings& f) {
    if (f.remote) return line("Port", f.port + " (a server's port, RFC 2217)");
    return line("Port", f.port + (f.adapter.empty() ? " (no USB adapter information)" : " (" + f.adapter + ")"));
}

std::string probeModemLine(const ProbeFindings& f) {
    if (f.remote) {
        // Whether they reach the board, the resets below tell.
        return f.modemLines ? line("DTR and RTS", "the server moves them")
                            : line("DTR and RTS", "the server does not move them: the tool cannot") + "\n" +
                                  line("", "restart the board (use --reset=manual and its button)");
    }
    return line("DTR and RTS", f.modemLines ? "present" : "missing: the tool cannot restart the board") +
           (f.modemLines ? "" : "\n" + line("", "(use --reset=manual and the board's reset button)"));
}

std::string probeLatencyLine(const ProbeFindings& f) {
    switch (f.lowLatency) {
        case SerialPort::LowLatency::switchedOn: return line("Low latency", "on while the tool runs");
        case SerialPort::LowLatency::alreadyOn: return line("Low latency", "on");
        case SerialPort::LowLatency::notOffered: break;
    }
    return line("Low latency", "not offered by the driver (harmless: answers come later)");
}

std::string probeRoundTripLine(const ProbeFindings& f) {
    return line("Round trip", std::to_string(f.roundTripMs) + " ms to the server and back" +
                                  (f.roundTripMs > 10 ? " (a slow network: answers come later)" : ""));
}

std::string probeEchoLine(const ProbeFindings& f) {
    switch (f.echo) {
        case Reply::echo:
            return line("Echo test", "what is sent comes back: TX joined to RX, or a program") + "\n" +
                   line("", "that echoes");
        case Reply::answer:
        case Reply::talking: return line("Echo test", "something else comes back: a program talks");
        default: break;
    }
    return line("Echo test", "nothing comes back (TX and RX are not joined)");
}

std::string probeResetLine(const std::string& label, Reply reply) {
    switch (reply) {
        case Reply::answer: return line(label, "a bootloader answers");
        case Reply::nothing: return line(label, "no answer");
        case Reply::echo: return line(label, "the command byte comes back, nothing else");
        case Reply::talking:
        case Reply::keepsSending: return line(label, "a program talks: no restart into a bootloader");
        case Reply::lineLost: return line(label, "the adapter went away");
        case Reply::adapterStuck: return line(label, "the adapter does not send");
    }
    return {};
}

std::string probeIdentityLine(const ProbeFindings& f) {
    const Identity& id = f.identity;
    if (!id.answered) {
        return line("Bootloader", "it does not say which (not stm8_corvex's own, version 2 on)");
    }
    std::string text = "stm8_corvex's own, version " + std::to_string(id.version) + "; ";
    if (id.version >= 3 && !f.entryKnown) {
        text += "its stage did not answer";
    } else if (id.blocks == 0) {
        text += "it holds no program";
    } else {
        text += "it holds a program of " + std::to_string(id.blocks * 64) + " bytes" + "\n";
        if (id.version >= 3) {
            text += line("", "(its entry at " + addressText(static_cast<unsigned>(f.entry[2] << 8 | f.entry[3])) + ")");
        } else {
            text += line("", "(" + crcText(id.crc) + ")");
        }
    }
    if (id.writeProtected) text += "\n" + line("", "its application area is write-protected (UBC option byte)");
    return line("Bootloader", text);
}

std::string probeEndLine(const ProbeFindings& f) {
    switch (f.end) {
        case ProbeEnd::afterWindow: return line("At the end", "the bootloader starts its program after its 1 s wait");
        case ProbeEnd::restarted:
            return line("At the end", "the board was restarted: its program runs after the") + "\n" +
                   line("", "bootloader's wait");
        case ProbeEnd::nothingStored: return line("At the end", "the bootloader waits: it holds no program to start");
        case ProbeEnd::startedNow: return line("At the end", "the bootloader started its program again");
        case ProbeEnd::pressReset: break;
    }
    return line("At the end", "press the board's reset button to start its program");
}

std::string probeVerdict(const ProbeFindings& f) {
    std::string result;
    std::string next;
    if (f.listensAllTheTime) {
        result = "a bootloader answers; it waits for a program all the time.";
        next = "upload a program, then probe again to find the reset line:" + std::string("\n") +
               line("", "stm8_corvex " + f.port + " app.ihx");
    } else if (bootloaderAnswered(f)) {
        result = "a bootloader answers after " + ways(f) + ".";
        if (answered(f.dtr) || answered(f.rts)) {
            next = "upload: stm8_corvex " + f.port + " app.ihx";
            if (answered(f.dtr) != answered(f.rts)) {
                next += "\n" + line("", answered(f.dtr) ? "(--reset=dtr leaves RTS alone)" : "(--reset=rts leaves DTR alone)");
            }
        } else if (!f.modemLines) {
            next = "this adapter has no DTR or RTS: upload with --reset=manual and" + std::string("\n") +
                   line("", "press the button when asked:") + "\n" +
                   line("", "stm8_corvex --reset=manual " + f.port + " app.ihx");
        } else {
            next = "DTR and RTS do not restart the board: wire one to NRST (see" + std::string("\n") +
                   line("", "the README), or upload with --reset=manual and press the") + "\n" +
                   line("", "button when asked: stm8_corvex --reset=manual " + f.port + " app.ihx");
        }
        if (f.identity.answered && f.identity.writeProtected) {
            next = "clear the UBC write protection with OpenOCD over SWIM (see" + std::string("\n") +
                   line("", "the README), then upload.");
        }
    } else if (f.echo == Reply::echo || f.dtr == Reply::echo || f.rts == Reply::echo || f.button == Reply::echo) {
        result = "no bootloader answered; what is sent comes back.";
        next = "take off a jumper between TX and RX; the adapter's TXD goes" + std::string("\n") +
               line("", "to the board's RX (PD6), its RXD to the board's TX (PD5).");
    } else if (f.dtr == Reply::talking || f.rts == Reply::talking || f.button == Reply::talking ||
               f.dtr == Reply::keepsSending || f.rts == Reply::keepsSending) {
        result = "a program talks on the line, but no bootloader answered.";
        next = "is the bootloader on the chip (see the README on putting it" + std::string("\n") +
               line("", "there)? Does DTR or RTS reach NRST?");
    } else {
        result = "nothing answered.";
        next = "check the power, GND, and that TX and RX are crossed (TXD to" + std::string("\n") +
               line("", "PD6, RXD to PD5). Is the bootloader on the chip (see the README)?");
    }
    return line("Result", result) + "\n" + line("Next", next);
}
