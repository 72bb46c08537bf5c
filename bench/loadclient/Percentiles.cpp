/*
 * Sorts the caller's vector in place, so the samples lose their order of arrival.
 */
#include "Percentiles.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace loadclient {

void PrintPercentiles(const char* name, std::vector<uint64_t>& samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // Rounds the rank down without interpolating: for 100 samples, p99 is index 98, the second
        // largest.
        size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1));
        return static_cast<double>(samples[i]) / 1000.0;
    };
    std::printf("%s_samples %zu\n", name, samples.size());
    // Must precede the lookups, since size minus one wraps around at zero.
    if (samples.empty()) {
        return;
    }
    std::printf("%s_p50_us %.1f\n%s_p99_us %.1f\n%s_p999_us %.1f\n%s_max_us %.1f\n", name, at(0.5), name, at(0.99), name,
                at(0.999), name, at(1.0));
}

}  // namespace loadclient
