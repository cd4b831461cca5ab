// Running the real executables as separate processes: the tool, with its
// output captured, and the emulated board.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct RunResult {
    int exitCode = -1;   // when it exited
    int signal = 0;      // when a signal ended it
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

struct RunOptions {
    std::vector<std::string> env;  // NAME=value, added to the environment
    std::string stdinText;         // given on standard input, which then ends
    bool stdoutOnTerminal = false; // standard output on a pseudo-terminal
    unsigned short terminalColumns = 200;  // its width
    bool stdoutClosed = false;     // start with descriptor 1 closed
    std::string stdoutFile;        // standard output to this file instead
    double timeoutSeconds = 30;
    bool withoutAccessOverride = false;  // as root: without the power to ignore file permissions
    std::string asUser;            // as root: run as this user (and its primary group only)
    bool stdinClosed = false;      // start with descriptor 0 closed
    bool stderrClosed = false;     // start with descriptor 2 closed (err stays empty)
    bool stdoutNonBlocking = false;  // standard output a pipe in non-blocking mode
    double readerDelaySeconds = 0;   // the test reads standard output only after this long
};

class Child {
public:
    Child(const std::vector<std::string>& argv, const RunOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // True once the process has ended; it stays to be collected by wait().
    bool hasExited() const;
    // Collects the output until the process ends (or the time-out kills it).
    RunResult wait();
    // Output collected so far (standard output only), waiting up to timeoutMs
    // for it to contain `text`. True when it does.
    bool waitForOutput(const std::string& text, int timeoutMs);

private:
    void pump(int timeoutMs);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    double started_ = 0;
    double timeout_ = 30;
    double readerDelay_ = 0;
    RunResult result_;
    bool waited_ = false;
};

RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// A temporary folder removed with its files at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// The emulated board, started with the given options; files land in a
// temporary folder of its own.
class Emulator {
public:
    explicit Emulator(const std::vector<std::string>& options = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    const std::string& port() const { return port_; }
    // Waits for the emulator to end; its exit status, or -1 after timeoutMs.
    int waitExit(int timeoutMs);
    std::vector<std::uint8_t> flash() const;
    struct WireByte {
        long long ns;
        std::uint8_t value;
    };
    std::vector<WireByte> wire() const;
    const std::string& folder() const { return scratch_.path(); }

private:
    TempDir scratch_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string port_;
    int status_ = -1;
};

std::string readFile(const std::string& path);
double monotonicSeconds();
