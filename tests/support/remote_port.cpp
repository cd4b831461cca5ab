#include "support/remote_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/tool_run.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on 127.0.0.1, any free port.
int listenAnywhere(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        throw std::runtime_error("listen");
    }
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    return fd;
}

// True while something holds the port: a listener there makes our bind fail.
bool portTaken(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int freeTcpPort() {
    int port = 0;
    ::close(listenAnywhere(port));
    return port;
}

Ser2net::Ser2net(const std::string& device, const Ser2netOptions& options) {
    port_ = freeTcpPort();
    const std::string tcp = options.nodelay ? "tcp(nodelay=true)" : "tcp";
    config_ = "connection: &board\n"
              "  accepter: telnet(rfc2217)," + tcp + ",127.0.0.1," + std::to_string(port_) + "\n"
              "  connector: serialdev," + device + ",57600n82,local\n";
    if (options.nodelay) config_ += "  options:\n    chardelay: false\n";
    const std::string config = dir_.write("ser2net.yaml", config_);
    std::vector<std::string> env;
    if (options.modemAid) {
        env.push_back(std::string("LD_PRELOAD=") + MODEM_AID_LIB);
        env.push_back(preloadAsanOptions());
        if (!options.modemLog.empty()) env.push_back("MODEM_AID_LOG=" + options.modemLog);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        const std::string pidFile = dir_.path() + "/ser2net.pid";
        // Quiet, in the foreground, with our configuration only.
        std::freopen("/dev/null", "w", stdout);
        std::freopen((dir_.path() + "/ser2net.log").c_str(), "w", stderr);
        ::execl("/usr/sbin/ser2net", "ser2net", "-n", "-c", config.c_str(), "-P", pidFile.c_str(), nullptr);
        ::_exit(127);
    }
    const double until = nowMs() + 10000;
    while (!portTaken(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ser2net ended: " + readFile(dir_.path() + "/ser2net.log"));
        }
        if (nowMs() > until) throw std::runtime_error("ser2net does not listen");
        ::usleep(5000);
    }
}

Ser2net::~Ser2net() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const double until = nowMs() + 3000;
        while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (nowMs() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            ::usleep(2000);
        }
    }
}

DelayRelay::DelayRelay(int target, int delayMs, int jitterMs)
    : target_(target), delayMs_(delayMs), jitterMs_(jitterMs) {
    listenFd_ = listenAnywhere(port_);
    thread_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

void DelayRelay::run() {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> jitter(-jitterMs_, jitterMs_);
    struct Pending {
        double due;
        std::vector<char> bytes;
    };
    while (!stop_) {
        pollfd l{listenFd_, POLLIN, 0};
        if (::poll(&l, 1, 20) <= 0) continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            continue;
        }
        const int fds[2] = {client, server};
        std::deque<Pending> queues[2];  // [0]: towards the server, [1]: towards the client
        double lastDue[2] = {0, 0};
        bool ended[2] = {false, false};  // reading side ended
        while (!stop_) {
            double next = nowMs() + 20;
            for (auto& q : queues) {
                if (!q.empty()) next = std::min(next, q.front().due);
            }
            pollfd p[2] = {{client, static_cast<short>(ended[0] ? 0 : POLLIN), 0},
                           {server, static_cast<short>(ended[1] ? 0 : POLLIN), 0}};
            ::poll(p, 2, std::max(0, static_cast<int>(next - nowMs()) + 1));
            for (int side = 0; side < 2; ++side) {
                if (ended[side] || (p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buffer[4096];
                const ssize_t n = ::recv(fds[side], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN) continue;
                // The bytes keep their order: none is due before the one before it.
                const double due = std::max(lastDue[side], nowMs() + delayMs_ + jitter(random));
                lastDue[side] = due;
                if (n <= 0) {
                    ended[side] = true;
                    queues[side].push_back({due, {}});
                } else {
                    queues[side].push_back({due, std::vector<char>(buffer, buffer + n)});
                }
            }
            bool closed = false;
            for (int side = 0; side < 2; ++side) {
                while (!queues[side].empty() && queues[side].front().due <= nowMs()) {
                    Pending& front = queues[side].front();
                    if (front.bytes.empty()) {
                        closed = true;
                    } else if (::send(fds[1 - side], front.bytes.data(), front.bytes.size(), MSG_NOSIGNAL) < 0) {
                        closed = true;
                    }
                    queues[side].pop_front();
                }
            }
            if (closed) break;
        }
        ::close(client);
        ::close(server);
    }
}

FakeServer::FakeServer(Serve serve) {
    listenFd_ = listenAnywhere(port_);
    thread_ = std::thread([this, serve = std::move(serve)] {
        while (!stop_) {
            pollfd l{listenFd_, POLLIN, 0};
            if (::poll(&l, 1, 20) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd, stop_);
            ::close(fd);
        }
    });
}

FakeServer::~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}
