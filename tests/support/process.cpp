#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

[[noreturn]] void execChild(const std::vector<std::string>& argv, const RunOptions& options) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An added NAME=value replaces the inherited one: with two, getenv would
    // see only the first.
    std::vector<std::string> envText;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& added : options.env) replaced = replaced || nameOf(added) == nameOf(entry);
        if (!replaced) envText.push_back(entry);
    }
    for (const std::string& e : options.env) envText.push_back(e);
    std::vector<char*> env;
    for (const std::string& e : envText) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // Start from default dispositions, whatever the test runner ignores or
    // blocks: the interrupt tests depend on it.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) ::signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.withoutAccessOverride && ::getuid() == 0) {
        // Still root, so the executable stays reachable wherever the build
        // lives, but file permissions now apply as to any owner.
        if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
            _exit(126);
        }
    }
    if (!options.asUser.empty()) {
        const passwd* user = ::getpwnam(options.asUser.c_str());
        if (user == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
            ::setuid(user->pw_uid) != 0) {
            _exit(126);
        }
    }
    ::execve(args[0], args.data(), env.data());
    _exit(127);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const RunOptions& options)
    : timeout_(options.timeoutSeconds), readerDelay_(options.readerDelaySeconds) {
    int out[2] = {-1, -1};
    int err[2];
    int in[2];
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int ptyMaster = -1;
    int ptySlave = -1;
    if (options.stdoutOnTerminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = options.terminalColumns;
        if (::openpty(&ptyMaster, &ptySlave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
        termios t{};
        ::tcgetattr(ptySlave, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // keep the bytes as written
        ::tcsetattr(ptySlave, TCSANOW, &t);
        ::fcntl(ptyMaster, F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    } else if (options.stdoutNonBlocking) {
        // The child shares this open file description: its standard output
        // is non-blocking, and a page of pipe fills quickly.
        ::fcntl(out[1], F_SETPIPE_SZ, 4096);
        ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
    }
    started_ = monotonicSeconds();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(err[1], 2);
        if (options.stdoutClosed) {
            ::close(1);
        } else if (!options.stdoutFile.empty()) {
            const int fd = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
        } else if (options.stdoutOnTerminal) {
            ::setsid();
            ::dup2(ptySlave, 1);
        } else {
            ::dup2(out[1], 1);
        }
        if (options.stdinClosed) ::close(0);
        if (options.stderrClosed) ::close(2);
        execChild(argv, options);
    }
    ::close(in[0]);
    ::close(err[1]);
    if (options.stdoutOnTerminal) {
        ::close(ptySlave);
        outFd_ = ptyMaster;
    } else {
        ::close(out[1]);
        outFd_ = out[0];
        if (options.stdoutClosed || !options.stdoutFile.empty()) {
            ::close(outFd_);
            outFd_ = -1;
        }
    }
    errFd_ = err[0];
    // Small inputs only: the pipe takes them whole.
    if (!options.stdinText.empty()) {
        [[maybe_unused]] ssize_t n = ::write(in[1], options.stdinText.data(), options.stdinText.size());
    }
    ::close(in[1]);
}

bool Child::hasExited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

Child::~Child() {
    if (!waited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void Child::pump(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? outFd_ : errFd_;
        if (fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file, or EIO once the terminal's last writer is gone.
            ::close(fd);
            fd = -1;
        }
    }
}

bool Child::waitForOutput(const std::string& text, int timeoutMs) {
    const double until = monotonicSeconds() + timeoutMs / 1000.0;
    while (result_.out.find(text) == std::string::npos) {
        if (monotonicSeconds() > until || outFd_ < 0) return false;
        pump(10);
    }
    return true;
}

RunResult Child::wait() {
    const double until = started_ + timeout_;
    int status = 0;
    const double readFrom = started_ + readerDelay_;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (monotonicSeconds() > until) {
            result_.timedOut = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        if ((outFd_ >= 0 || errFd_ >= 0) && monotonicSeconds() >= readFrom) {
            pump(5);
        } else {
            ::usleep(2000);
        }
    }
    result_.seconds = monotonicSeconds() - started_;
    // What is still in the pipes.
    while (outFd_ >= 0 || errFd_ >= 0) pump(50);
    waited_ = true;
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return result_;
}

RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
    Child child(argv, options);
    return child.wait();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvex-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

Emulator::Emulator(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {EMULATOR_EXE, "--flash", folder() + "/flash.bin", "--wire", folder() + "/wire.txt"};
    argv.insert(argv.end(), options.begin(), options.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        execChild(argv, RunOptions{});
    }
    ::close(out[1]);
    outFd_ = out[0];
    // The first line is the device path.
    char c = 0;
    while (::read(outFd_, &c, 1) == 1 && c != '\n') port_ += c;
    if (port_.empty()) throw std::runtime_error("emulator did not start");
}

Emulator::~Emulator() {
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(outFd_);
}

int Emulator::waitExit(int timeoutMs) {
    const double until = monotonicSeconds() + timeoutMs / 1000.0;
    while (status_ < 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (monotonicSeconds() > until) return -1;
        ::usleep(2000);
    }
    return status_;
}

std::vector<std::uint8_t> Emulator::flash() const {
    const std::string text = readFile(folder() + "/flash.bin");
    return {text.begin(), text.end()};
}

std::vector<Emulator::WireByte> Emulator::wire() const {
    std::vector<WireByte> bytes;
    std::istringstream in(readFile(folder() + "/wire.txt"));
    long long ns = 0;
    std::string hex;
    while (in >> ns >> hex) bytes.push_back({ns, static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16))});
    return bytes;
}
