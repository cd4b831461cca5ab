// LD_PRELOAD aid for the simulator (sstm8): while the simulation stands
// still, ucsim looks at its command console only between sleeps of 100 ms
// (nanosleep), so every console command would wait up to 100 ms. The tests
// drive the simulator in steps of 1 ms of simulated time, one command each;
// this aid shortens those idle sleeps to 0.1 ms. Nothing of the simulation
// itself changes: the simulated chip does not run during the sleeps.
#include <ctime>
#include <dlfcn.h>

namespace {

constexpr long idleSleepNs = 50'000'000;  // the console poll's sleep is 100 ms; anything this long or longer
constexpr long shortenedNs = 100'000;

}  // namespace

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
    using Nanosleep = int (*)(const timespec*, timespec*);
    static auto real = reinterpret_cast<Nanosleep>(::dlsym(RTLD_NEXT, "nanosleep"));
    if (request != nullptr && (request->tv_sec > 0 || request->tv_nsec >= idleSleepNs)) {
        const timespec shortened{0, shortenedNs};
        return real(&shortened, remaining);
    }
    return real(request, remaining);
}
