// The writing side of the chip's published time (sim_time.h): the file
// the time aid maps into the tool.
#pragma once

#include <string>

#include "firmware/sim_time.h"

class PublishedTime {
public:
    // Creates `path`; its base is the real monotonic clock now, its
    // simulated time 0.
    explicit PublishedTime(std::string path);
    ~PublishedTime();
    PublishedTime(const PublishedTime&) = delete;
    PublishedTime& operator=(const PublishedTime&) = delete;

    const std::string& path() const { return path_; }
    std::uint64_t baseNs() const { return page_->baseNs; }
    // The simulated seconds since power-up; they only ever rise (an earlier
    // time is ignored).
    void set(double seconds);

private:
    std::string path_;
    SimTimePage* page_ = nullptr;
};
