#include "board_command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string ownFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    const std::string self(path, static_cast<std::size_t>(n));
    const std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// The command's process, for the signal handler.
volatile pid_t commandPid = -1;

void passOn(int signalNumber) {
    if (commandPid > 0) ::kill(commandPid, signalNumber);
}

}  // namespace

std::string findModemAid(std::string& looked) {
    const std::string folder = ownFolder();
    const std::string candidates[] = {folder + "/libmodem_line_aid.so", folder + "/" + CORVEX_AID_FROM_BIN};
    looked.clear();
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), R_OK) == 0) return candidate;
        looked += "\n  " + candidate;
    }
    return {};
}

std::vector<std::string> commandWithPort(const std::vector<std::string>& command, const std::string& port) {
    std::vector<std::string> argv;
    bool placed = false;
    for (std::string argument : command) {
        for (std::size_t at = argument.find("{}"); at != std::string::npos; at = argument.find("{}", at + port.size())) {
            argument.replace(at, 2, port);
            placed = true;
        }
        argv.push_back(argument);
    }
    if (!placed) argv.push_back(port);
    return argv;
}

BoardCommand::~BoardCommand() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool BoardCommand::start(const std::vector<std::string>& argv) {
    // Prepared before the fork: the child only execs.
    std::string preload = aid_;
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier != nullptr && *earlier != '\0') {
        preload += std::string(":") + earlier;
    }
    // A sanitized command would refuse to start with a library ahead of its
    // runtime.
    std::string asan = "verify_asan_link_order=0";
    if (const char* earlier = std::getenv("ASAN_OPTIONS"); earlier != nullptr && *earlier != '\0') {
        asan += std::string(":") + earlier;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::setenv("MODEM_AID_LOG", modemLog_.c_str(), 1);
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::execvp(args[0], args.data());
        const int error = errno;
        std::fprintf(stderr, "stm8_target_emulator: cannot run %s: %s\n", args[0], std::strerror(error));
        _exit(error == ENOENT ? 127 : 126);
    }
    commandPid = pid_;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGQUIT, &ignore, nullptr);
    struct sigaction forward{};
    forward.sa_handler = passOn;
    ::sigaction(SIGTERM, &forward, nullptr);
    ::sigaction(SIGHUP, &forward, nullptr);
    return true;
}

bool BoardCommand::ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

int BoardCommand::status() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return 125;
    }
    commandPid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
