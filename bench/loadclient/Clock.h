/*
 * Nanosecond timestamps and sleeps in fractional seconds, for measuring intervals; the readings
 * are not wall-clock times.
 */
#pragma once
#include <cstdint>
#include <ctime>

namespace loadclient {

constexpr uint64_t kNsPerSecond = 1000000000ull;

// The monotonic clock in nanoseconds.
inline uint64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

inline void Pause(double seconds)
{
    // Splits the time into whole seconds and nanoseconds: 1.25 gives 1 and 250000000. A signal can
    // end the sleep early.
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    nanosleep(&ts, nullptr);
}

}  // namespace loadclient
