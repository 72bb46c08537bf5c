/*
 * Keeps one failure text behind a mutex, so that a reader never sees it half replaced. An empty
 * text means that there is no failure.
 */
#include "app/RestartReport.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_lock;
std::string g_failure;

}  // namespace

void SetRestartFailure(const std::string& text)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_failure = text;
}

void ClearRestartFailure()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_failure.clear();
}

int GetRestartFailure(char* output, size_t size)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // With size 0 nothing is copied, but the result still tells whether a failure is recorded.
    if (size > 0)
        snprintf(output, size, "%s", g_failure.c_str());
    return g_failure.empty() ? 0 : 1;
}
