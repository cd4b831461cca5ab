// A port on another machine, on loopback: a real ser2net in front of the
// emulated board, a relay that delays every byte as a slow network does,
// and a fake server for what ser2net never does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>

#include "support/process.h"

// A TCP port on 127.0.0.1 that nothing listens on just now.
int freeTcpPort();

struct Ser2netOptions {
    bool nodelay = true;      // tcp(nodelay=true) and chardelay: false
    bool modemAid = true;     // the modem-line aid preloaded: DTR and RTS work, the board sees them
    std::string modemLog;     // the aid's log (the emulated board's --modem-log)
};

// ser2net on 127.0.0.1 (a free port), serving `device` at 57600n82 through
// telnet(rfc2217); stopped at the end.
class Ser2net {
public:
    Ser2net(const std::string& device, const Ser2netOptions& options);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    int port() const { return port_; }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    const std::string& configText() const { return config_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string config_;
};

// Forwards one connection at a time from 127.0.0.1:port() to 127.0.0.1:target,
// every byte delayed by delayMs, give or take jitterMs, in both directions;
// the order of the bytes is kept.
class DelayRelay {
public:
    DelayRelay(int target, int delayMs, int jitterMs);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;
    int port() const { return port_; }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
    void run();
    int listenFd_ = -1;
    int port_ = 0;
    int target_;
    int delayMs_;
    int jitterMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A server that accepts connections on 127.0.0.1:port() and hands each to
// `serve` with its descriptor (closed after it returns); `serve` should watch
// `stopping` and end soon when it turns true.
class FakeServer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
    explicit FakeServer(Serve serve);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    int port() const { return port_; }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
