#include "app/signals.h"

#include <csignal>
#include <unistd.h>

#include "link/board_holds.h"
#include "link/serial_port.h"

namespace {

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
constexpr int jobControlSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// A wedged USB adapter can take seconds for each control transfer of the
// release; the process must end anyway.
constexpr unsigned releaseBoundSeconds = 2;

volatile sig_atomic_t endingSignal = 0;
volatile sig_atomic_t stage = static_cast<sig_atomic_t>(RunStage::beforeTheBoard);

// "\nError: interrupted\n" and what the board may hold, one for each set of
// possibilities.
std::array<std::string, 16> uploadTexts;

struct sigaction savedJobControl[sizeof jobControlSignals / sizeof jobControlSignals[0]];

[[noreturn]] void endBy(int signalNumber) {
    // End by the same signal, so a shell or make sees what happened.
    std::signal(signalNumber, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signalNumber);
    // Still here: the signal's default action is to ignore it, as for PID 1 of
    // a container. The port is closed, so the run must not go on.
    ::_exit(128 + signalNumber);
}

void onReleaseTooSlow(int) {
    endBy(endingSignal);
}

void onFatalSignal(int signalNumber) {
    // The other handled signals are blocked while this runs (sa_mask), so a
    // second Ctrl-C cannot cut the release short; the alarm can.
    endingSignal = signalNumber;
    struct sigaction bound{};
    bound.sa_handler = onReleaseTooSlow;
    sigemptyset(&bound.sa_mask);
    ::sigaction(SIGALRM, &bound, nullptr);
    sigset_t alarmOnly{};
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    ::alarm(releaseBoundSeconds);
    releaseOpenPortFromSignalHandler();
    ::alarm(0);
    constexpr char beforeTheBoard[] = "\nError: interrupted before anything was sent to the board\n";
    constexpr char lookingOnly[] = "\nError: interrupted; nothing was written to the board\n";
    const char* message = beforeTheBoard;
    std::size_t length = sizeof beforeTheBoard - 1;
    if (stage == static_cast<sig_atomic_t>(RunStage::upload)) {
        // Built before the upload; nothing changes them while it runs.
        const std::string& text = uploadTexts[static_cast<unsigned>(boardHoldsNow) & 15U];
        message = text.data();
        length = text.size();
    } else if (stage == static_cast<sig_atomic_t>(RunStage::lookingOnly)) {
        message = lookingOnly;
        length = sizeof lookingOnly - 1;
    }
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, message, length);
    endBy(signalNumber);
}

}  // namespace

void installSignalHandlers() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : handledSignals) sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : handledSignals) {
        // A signal ignored by whoever started us (a background job, nohup)
        // stays ignored.
        struct sigaction previous{};
        if (::sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(signalNumber, &action, nullptr);
    }
}

void setUploadInterruptTexts(const std::array<std::string, 16>& texts) {
    uploadTexts = texts;
}

void enterStage(RunStage next) {
    stage = static_cast<sig_atomic_t>(next);
}

void holdJobControlStops() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < sizeof jobControlSignals / sizeof jobControlSignals[0]; ++i) {
        ::sigaction(jobControlSignals[i], &ignore, &savedJobControl[i]);
    }
}

void releaseJobControlStops() {
    for (std::size_t i = 0; i < sizeof jobControlSignals / sizeof jobControlSignals[0]; ++i) {
        ::sigaction(jobControlSignals[i], &savedJobControl[i], nullptr);
    }
}
