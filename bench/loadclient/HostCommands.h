#pragma once
#include <cstdint>
#include <string>

// Command lines of the benchmark's host (bench/echohost).
namespace loadclient {

// A command letter and its number, as one line.
inline std::string HostCommand(char letter, uint64_t number)
{
    std::string line(1, letter);
    line += std::to_string(number);
    line += '\n';
    return line;
}

// The host sends this many bytes of a fixed pattern.
inline std::string BulkCommand(uint64_t bytes) { return HostCommand('b', bytes); }

// The host writes numbered lines of kRateLineWidth bytes at this many bytes
// per second.
inline std::string RateCommand(uint64_t bytesPerSecond) { return HostCommand('r', bytesPerSecond); }

}  // namespace loadclient
