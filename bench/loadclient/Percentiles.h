#pragma once
#include <cstdint>
#include <vector>

namespace loadclient {

// Prints "<name>_samples", then the median, p99, p99.9 and the largest of
// the samples (nanoseconds) in microseconds, one "name value" line each.
void PrintPercentiles(const char* name, std::vector<uint64_t>& samples);

}  // namespace loadclient
