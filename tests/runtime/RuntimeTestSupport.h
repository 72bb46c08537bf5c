#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ApplicationLog.h"

namespace runtime_test {

// An application log that keeps every line it is given at or below its level.
class RecordingLog : public IApplicationLog {
public:
    struct Line {
        int level;
        std::string text;
    };

    explicit RecordingLog(int level) : m_level(level) {}

    // Called for each line in the logging thread; set before any thread logs.
    void SetObserver(std::function<void(const std::string&)> observer) { m_observer = std::move(observer); }

    void LogV(int level, const char* format, va_list arguments) override
    {
        if (level > m_level)
            return;
        char buffer[1024];
        vsnprintf(buffer, sizeof buffer, format, arguments);
        if (m_observer)
            m_observer(buffer);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back({level, buffer});
    }
    int CurrentLogLevel() const override { return m_level; }

    std::vector<Line> Lines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    // The lines that begin with the prefix.
    std::vector<Line> LinesStartingWith(const std::string& prefix) const
    {
        std::vector<Line> found;
        for (const Line& line : Lines())
            if (line.text.compare(0, prefix.size(), prefix) == 0)
                found.push_back(line);
        return found;
    }

private:
    int m_level;
    std::function<void(const std::string&)> m_observer;
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Polls the condition every 2 ms until it holds or the time is up; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A gate that holds threads until the test opens it (or their wait times out).
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    // True when the gate opened within the time.
    bool Pass(int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

}  // namespace runtime_test
