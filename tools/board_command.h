// A command run against the emulated board (`stm8_target_emulator [options]
// -- COMMAND...`): it gets the board's device for every `{}` in its
// arguments (or as its last argument when none has `{}`), and runs under the
// modem-line aid, so that its DTR/RTS edges restart the board as a reset
// circuit on a real one does.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The modem-line aid: next to this program (the build tree), else where
// `cmake --install --component emulator` puts it. Empty when it is in
// neither place; `looked` then names both, each on a line of its own.
std::string findModemAid(std::string& looked);

// The command's arguments with the device put in.
std::vector<std::string> commandWithPort(const std::vector<std::string>& command, const std::string& port);

class BoardCommand {
public:
    // The aid's library, and the log it writes for the board to read.
    BoardCommand(std::string aid, std::string modemLog) : aid_(std::move(aid)), modemLog_(std::move(modemLog)) {}
    ~BoardCommand();
    BoardCommand(const BoardCommand&) = delete;
    BoardCommand& operator=(const BoardCommand&) = delete;

    // Starts argv with the aid preloaded. Ctrl-C and
    // Ctrl-\ reach the command from the terminal, so the board ignores them
    // and stays until the command has released the device; SIGTERM and
    // SIGHUP sent to the board are passed on to the command. False when no
    // process could be made.
    bool start(const std::vector<std::string>& argv);
    // Readable once the command has ended (a pidfd; -1 where the kernel has
    // none: then ask ended()).
    int endedFd() const { return pidfd_; }
    bool ended() const;
    // Waits for the command: its exit status, or 128 plus the signal that
    // ended it, as a shell reports it.
    int status();

private:
    std::string aid_;
    std::string modemLog_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
};
