/*
 * Creates the time file, maps one SimTimePage from it shared and writable, and stamps the real
 * monotonic base once, before anyone reads it. Only rising simulated times are then stored.
 */
#include "firmware/sim_clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

PublishedTime::PublishedTime(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("time file " + path_);
    if (::ftruncate(fd, sizeof(SimTimePage)) != 0) {
        ::close(fd);
        throw std::runtime_error("time file " + path_);
    }
    void* at = ::mmap(nullptr, sizeof(SimTimePage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) throw std::runtime_error("mmap " + path_);
    // Value-initialising the page makes simulatedNs start at 0.
    page_ = new (at) SimTimePage{};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    page_->baseNs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

PublishedTime::~PublishedTime() {
    ::munmap(page_, sizeof(SimTimePage));
}

void PublishedTime::set(double seconds) {
    // Negative seconds clamp to 0; 7.1005 becomes 7,100,500,000 ns.
    const auto ns = static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * 1e9));
    // A relaxed load suffices with one writer; the release store pairs with the readers' acquire
    // load.
    if (ns > page_->simulatedNs.load(std::memory_order_relaxed)) page_->simulatedNs.store(ns, std::memory_order_release);
}
