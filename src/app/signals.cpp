#include "app/signals.h"

#include <csignal>
#include <unistd.h>

#include "link/serial_port.h"

namespace {

void onFatalSignal(int signalNumber) {
    releaseOpenPortFromSignalHandler();
    constexpr char message[] = "\nError: interrupted, the upload is incomplete\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, message, sizeof message - 1);
    // End by the same signal, so a shell or make sees what happened.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

}  // namespace

void installSignalHandlers() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal ignored by whoever started us (a background job, nohup)
        // stays ignored.
        struct sigaction previous{};
        if (::sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(signalNumber, &action, nullptr);
    }
}
