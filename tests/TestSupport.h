/*
 * Supplies tests with a temporary folder that cleans up after itself and a log that remembers its
 * lines. The log formats and stores lines under a mutex-protected list, and its query methods work
 * on a copy of that list, so they can run while other threads log.
 */
#pragma once
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace test_support {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    // Bounds the directory reads in Names; "." and ".." count towards it.
    static constexpr int kMaxNames = 1000;

    TempDir()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array. If it
        // fails, the root stays empty and Made returns false; a test should check that first.
        char pattern[] = "/tmp/quillarch-test-XXXXXX";
        if (mkdtemp(pattern))
            m_root = pattern;
    }
    ~TempDir()
    {
        // The overloads with an error code do not throw, which matters in a destructor.
        std::error_code ignored;
        if (!m_root.empty()) {
            // A test may leave the folder read-only.
            std::filesystem::permissions(m_root, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
            std::filesystem::remove_all(m_root, ignored);
        }
    }
    // A copy would remove the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Made() const { return !m_root.empty(); }
    const std::string& Root() const { return m_root; }
    std::string Path(const std::string& name) const { return m_root + "/" + name; }

    // The names in the folder in sorted order, "." and ".." left out.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(m_root.c_str());
        if (!dir)
            return names;
        for (int i = 0; i < kMaxNames; ++i) {
            const dirent* entry = readdir(dir);
            if (!entry)
                break;
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
        // readdir gives no fixed order, so sorting makes comparisons repeatable.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string m_root;
};

// An application log that keeps every line it is given at or below its level;
// any thread may log to it.
class RecordingLog : public IApplicationLog {
public:
    struct Line {
        int level;
        std::string text;
    };

    explicit RecordingLog(int level = LOG_VERBOSE2) : m_level(level) {}

    // Called for each line in the logging thread; set before any thread logs.
    void SetObserver(std::function<void(const std::string&)> observer) { m_observer = std::move(observer); }

    void LogV(int level, const char* format, va_list arguments) override
    {
        // Higher numbers are more detailed: a log at level 2 drops a line of level 3.
        if (level > m_level)
            return;
        // Longer lines are cut to 4095 characters plus the terminating NUL.
        char buffer[4096];
        vsnprintf(buffer, sizeof buffer, format, arguments);
        // Runs before the mutex is taken, so an observer may query the log without a deadlock. The
        // current line is not in the list yet at that point.
        if (m_observer)
            m_observer(buffer);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back({level, buffer});
    }
    int CurrentLogLevel() const override { return m_level; }

    std::vector<Line> Lines() const
    {
        // The copy is made under the lock; the caller then walks it without holding up the logging
        // threads.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const Line& line : Lines())
            texts.push_back(line.text);
        return texts;
    }
    std::vector<std::string> TextsAt(int level) const
    {
        std::vector<std::string> texts;
        for (const Line& line : Lines())
            if (line.level == level)
                texts.push_back(line.text);
        return texts;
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
    // Compares whole lines; a part of a line does not match. Use LinesStartingWith for a prefix.
    bool Contains(const std::string& text) const
    {
        for (const Line& line : Lines())
            if (line.text == text)
                return true;
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.clear();
    }

private:
    int m_level;
    std::function<void(const std::string&)> m_observer;
    // Mutable because the const queries lock it as well.
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

}  // namespace test_support
