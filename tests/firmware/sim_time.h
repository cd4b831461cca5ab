// The simulated chip's time as SimBoard publishes it for the time aid
// (sim_time_aid.cpp): a small file that the board maps and writes after
// every step of the simulator, and the aid maps read-only in the tool.
//
// The tool's CLOCK_MONOTONIC under the aid is `base` plus the simulated
// nanoseconds since power-up: it starts where the real clock stood when
// the board powered up and then moves only as the chip's time does.
#pragma once

#include <atomic>
#include <cstdint>

// The environment variable that names the file for the aid.
#define SIM_TIME_FILE_VARIABLE "SIM_TIME_FILE"

struct SimTimePage {
    // Simulated nanoseconds since power-up; only ever rises. One writer
    // (the board), any number of readers in other processes.
    std::atomic<std::uint64_t> simulatedNs;
    // CLOCK_MONOTONIC (real) at power-up, in nanoseconds; set once, before
    // the file is given to anybody.
    std::uint64_t baseNs;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the page is shared between processes");
