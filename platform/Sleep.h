/*
 * Blocks only the calling thread, for at least the given time.
 */
#pragma once
#include <chrono>
#include <thread>

inline void SleepMilliseconds(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
