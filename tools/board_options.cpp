#include "board_options.h"

#include <cstdio>
#include <cstdlib>

void printBoardUsage(std::FILE* to) {
    std::fputs(
        "usage: stm8_target_emulator [options]\n"
        "       stm8_target_emulator [options] -- COMMAND [ARGUMENT...]\n"
        "Plays an STM8 board with our bootloader on a pseudo-terminal; prints the device path first.\n"
        "With a command: runs it with the device in place of every {} in its arguments (or after\n"
        "them), under the modem-line aid (a pseudo-terminal with DTR and RTS), so that its DTR/RTS\n"
        "edges restart the board; serves any number of uploads meanwhile (--uploads does not\n"
        "apply), prints what it received once the command has ended, and exits with the\n"
        "command's status. For example:\n"
        "  stm8_target_emulator --reset-line dtr -- stm8_corvex --probe {}\n"
        "  --flash FILE             write the received blocks (from 0x8000) to FILE (version 3: the\n"
        "                           upload's n blocks as the chip holds them, the head bytes first)\n"
        "  --wire FILE              write every received byte with its arrival time (monotonic ns)\n"
        "  --modem-log FILE         the modem-line aid's log: a DTR or RTS edge restarts the board\n"
        "                           (with a command: a scratch file unless given)\n"
        "  --uploads N              serve N uploads, then exit (0: for ever; default 1)\n"
        "  --firmware-version N     our bootloader's conversation, 1, 2 or 3 (default 2); 3: the\n"
        "                           resident loader and the stage the tool sends into RAM\n"
        "  --unknown-bootloader     answer the block count with one byte, not our signature\n"
        "  --no-answer              never answer anything (no bootloader listens)\n"
        "  --answer-count N         answer the command byte with N bytes (default 1)\n"
        "  --answer-value V         value of every answer byte (default 0x06, as our bootloader)\n"
        "  --ack-count N            answer each block with N bytes at once (default 1; not version 3)\n"
        "  --stop-acking-after K    acknowledge blocks 1..K only (version 3: blocks 80+K.. get no 06)\n"
        "  --ack-delay-ms D         acknowledge a block D ms after it arrived (a flash write; not\n"
        "                           version 3)\n"
        "  --firmware-timing        answer as our bootloader on a chip: a block 6.5 ms after it\n"
        "                           arrived (version 1: the last one, with the entry, after 12.5 ms;\n"
        "                           version 2: block 1 as 15 words of 6 ms, the others in 6 ms, the\n"
        "                           CRC of the flash 85 us a byte, the entry 6 ms; version 3: a\n"
        "                           word or a block 6 ms, the stage's CRC 2 us a byte, every byte\n"
        "                           the board sends a character time at the line's speed)\n"
        "  --chatter                keep sending a byte every millisecond, without a break\n"
        "  --app-chatter            an application that prints a byte every millisecond until a reset\n"
        "                           (with --modem-log) or the command byte\n"
        "  --printing-app           a program printing \"hello, world\" every 100 ms that nothing\n"
        "                           restarts (NRST not wired): no bootloader at all\n"
        "  --echo                   send back every byte: TX joined to RX, no bootloader\n"
        "  --reset-line L           with --modem-log: the line that reaches NRST (both, dtr, rts, none)\n"
        "  --listen-window-ms W     after a reset the bootloader listens W ms, then starts a stored\n"
        "                           program (default: it listens for ever; version 3: W ms from the\n"
        "                           reset whatever comes, and only a sane entry is started)\n"
        "  --button-after-ms T      a silent program runs until T ms after the tool opened the port;\n"
        "                           then the reset button is pressed and the bootloader listens\n"
        "  --burst-after-open-ms T  send a burst T ms after the tool opened the port\n"
        "  --burst-bytes N          bytes in that burst (default 300)\n"
        "  --vanish-after K         close the device and exit after block K arrived (version 3: once\n"
        "                           the stage has taken K blocks)\n"
        "  --garbage                answer every step with 1 to 4 random bytes\n"
        "  --write-protected        versions 2, 3: the application area is write-protected (UBC)\n"
        "  --corrupt-block K        versions 2, 3: one bit of block K flips on the line (version 3:\n"
        "                           K counts from 1, the frame 80+K-1; its 11th byte is hit)\n"
        "  --drop-byte-block K      versions 2, 3: one byte of block K is lost on the line\n"
        "  --noise-block K          versions 2, 3: a burst of noise joins block K on the line\n"
        "  --ack-read-as-nak K      versions 2, 3: block K is taken, but the line turns its 06 into 15\n"
        "  --bad-sends N            how many sends of that block are hit (default 1)\n"
        "  --flash-differs          versions 2, 3: the flash does not hold what was written\n"
        "  --refuse-start           versions 2, 3: the entry cannot be stored (version 2: the start\n"
        "                           command gets 15; version 3: 67 gets 15 67 98)\n"
        "  --stage-window W         version 3: the stage's window, blocks the host may have sent\n"
        "                           without their 06 (2..121, default 2, as the stage)\n"
        "  --stored FILE            the program the board holds from 0x8000 at power-up (binary)\n"
        "  --line-delay-us D        model the line: a byte arrives D us after it was written and\n"
        "                           at least one character time (8N2 at the board's speed: 57600\n"
        "                           baud, or 250000 after version 3's switch) after the last\n"
        "  --line-fault F           a byte on the line, counted from the tool's open of the port:\n"
        "                           KIND:DIRECTION:N[:BIT], KIND lose, flip (one bit, BIT 0..7,\n"
        "                           default 0) or dup; DIRECTION to-board or to-tool; N from 1\n"
        "                           (e.g. lose:to-board:7); repeat it for several\n"
        "  --answer-latency-us L    every answer reaches the tool L us late (the adapter's way back)\n"
        "The line's speeds: a byte the tool sends at another speed than the board's UART runs at,\n"
        "or receives at another than the board sent it at (the tool's setting on the\n"
        "pseudo-terminal against the board's), arrives as one other byte.\n",
        to);
}

bool parseBoardOptions(int argc, char** argv, BoardOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            if (o.command.empty()) {
                std::fprintf(stderr, "stm8_target_emulator: no command after --\n");
                return false;
            }
            break;
        }
        auto number = [&](long& target) {
            if (i + 1 >= argc) return false;
            target = std::strtol(argv[++i], nullptr, 0);
            return true;
        };
        auto text = [&](std::string& target) {
            if (i + 1 >= argc) return false;
            target = argv[++i];
            return true;
        };
        long value = 0;
        bool ok = true;
        if (arg == "--flash") ok = text(o.flashFile);
        else if (arg == "--wire") ok = text(o.wireFile);
        else if (arg == "--modem-log") ok = text(o.modemLog);
        else if (arg == "--uploads") ok = number(o.uploads);
        else if (arg == "--unknown-bootloader") o.unknownBootloader = true;
        else if (arg == "--firmware-version") { ok = number(value); o.firmwareVersion = static_cast<int>(value); }
        else if (arg == "--printing-app") o.printingApp = true;
        else if (arg == "--echo") o.echo = true;
        else if (arg == "--reset-line") ok = text(o.resetLine);
        else if (arg == "--button-after-ms") ok = number(o.buttonAfterMs);
        else if (arg == "--listen-window-ms") ok = number(o.listenWindowMs);
        else if (arg == "--write-protected") o.writeProtected = true;
        else if (arg == "--corrupt-block") ok = number(o.corruptBlock);
        else if (arg == "--drop-byte-block") ok = number(o.dropByteBlock);
        else if (arg == "--noise-block") ok = number(o.noiseBlock);
        else if (arg == "--ack-read-as-nak") ok = number(o.ackReadAsNakBlock);
        else if (arg == "--bad-sends") ok = number(o.badBlockSends);
        else if (arg == "--flash-differs") o.flashDiffers = true;
        else if (arg == "--refuse-start") o.refuseStart = true;
        else if (arg == "--stored") ok = text(o.storedProgram);
        else if (arg == "--no-answer") o.noAnswer = true;
        else if (arg == "--answer-count") ok = number(o.answerCount);
        else if (arg == "--answer-value") { ok = number(value); o.answerValue = static_cast<int>(value & 0xFF); }
        else if (arg == "--ack-count") ok = number(o.ackCount);
        else if (arg == "--stop-acking-after") ok = number(o.stopAckingAfter);
        else if (arg == "--ack-delay-ms") { ok = number(value); o.ackDelayUs = value * 1000; }
        // A block: about 6 ms of erase and write by the datasheet and 0.5 ms
        // of copying and reading back; the last one adds the entry word.
        else if (arg == "--firmware-timing") {
            o.ackDelayUs = 6500;
            o.lastAckDelayUs = 12500;
            o.crcUsPerByte = 85;
            o.firmwareTiming = true;  // version 3: chip_timing.h
        }
        else if (arg == "--chatter") o.chatter = true;
        else if (arg == "--app-chatter") o.appChatter = true;
        else if (arg == "--burst-after-open-ms") ok = number(o.burstAfterOpenMs);
        else if (arg == "--burst-bytes") ok = number(o.burstBytes);
        else if (arg == "--vanish-after") ok = number(o.vanishAfter);
        else if (arg == "--garbage") o.garbage = true;
        else if (arg == "--line-delay-us") ok = number(o.lineDelayUs);
        else if (arg == "--answer-latency-us") ok = number(o.answerLatencyUs);
        else if (arg == "--stage-window") ok = number(o.stageWindow);
        else if (arg == "--line-fault") {
            LineFault fault;
            ok = i + 1 < argc && parseLineFault(argv[++i], fault);
            if (ok) o.lineFaults.push_back(fault);
        }
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "stm8_target_emulator: unknown option or missing value: %s\n", arg.c_str());
            return false;
        }
    }
    const bool knownLine = o.resetLine == "both" || o.resetLine == "dtr" || o.resetLine == "rts" || o.resetLine == "none";
    const bool knownVersion = o.firmwareVersion >= 1 && o.firmwareVersion <= 3;
    return knownLine && knownVersion && o.stageWindow >= 2 && o.stageWindow <= 121;
}
