// Who else holds the port, on the machine's own /proc: a pseudo-terminal of
// another devpts instance (a container, a chroot with its own /dev/pts) has
// the same device number as ours with the same index, and is not ours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/port_survey.h"
#include "support/process.h"
#include "support/pty_target.h"

namespace {

// In a mount namespace of its own, a child opens terminals in a new devpts
// instance until it holds the one with our terminal's index, then waits.
pid_t holdTwinTerminal(const std::string& ours, const std::string& folder, int ready) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int index = std::stoi(ours.substr(ours.rfind('/') + 1));
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("devpts", folder.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
        ::_exit(2);
    }
    int slave = -1;
    for (int i = 0; i <= index; ++i) {
        const int master = ::open((folder + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
        if (master < 0 || ::unlockpt(master) != 0) ::_exit(3);
        if (i == index) slave = ::open((folder + "/" + std::to_string(i)).c_str(), O_RDWR | O_NOCTTY);
    }
    if (slave < 0) ::_exit(4);
    [[maybe_unused]] const ssize_t told = ::write(ready, "x", 1);
    ::pause();
    ::_exit(0);
}

TEST(PortHolders, ATerminalOfAnotherDevptsInstanceIsNotOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "a devpts instance of its own needs root";
    PtyTarget target;
    TempDir folder;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t twin = holdTwinTerminal(target.path(), folder.path(), pipeFds[1]);
    char byte = 0;
    const bool holding = ::read(pipeFds[0], &byte, 1) == 1;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (!holding) {
        int status = 0;
        ::waitpid(twin, &status, 0);
        GTEST_SKIP() << "no devpts instance here (exit " << WEXITSTATUS(status) << ")";
    }
    for (const PortHolder& holder : findPortHolders(target.path(), ::getpid())) {
        EXPECT_NE(holder.pid, twin) << "the twin terminal was taken for ours";
    }
    ::kill(twin, SIGKILL);
    ::waitpid(twin, nullptr, 0);
}

}  // namespace
