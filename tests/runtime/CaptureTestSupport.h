#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/LogLevel.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace capture_test {

using TemporaryFolder = test_support::TempDir;

inline bool FileExists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The file's bytes as they are on disk; empty when it cannot be read.
inline std::string ReadRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteRaw(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The lines of a text whose every line ends in CR LF; a line end without its
// CR makes the result empty and sets *wellFormed to false.
inline std::vector<std::string> SplitCrLfLines(const std::string& text, bool* wellFormed)
{
    std::vector<std::string> lines;
    *wellFormed = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos || end == start || text[end - 1] != '\r') {
            *wellFormed = false;
            return {};
        }
        lines.push_back(text.substr(start, end - 1 - start));
        start = end + 1;
    }
    return lines;
}

// How many logged lines begin with the prefix.
inline size_t CountLines(const runtime_test::RecordingLog& log, const std::string& prefix)
{
    return log.LinesStartingWith(prefix).size();
}

// Waits (at most 10 s) until at least count logged lines begin with the prefix.
inline bool WaitForLines(const runtime_test::RecordingLog& log, const std::string& prefix, size_t count = 1)
{
    return runtime_test::WaitUntil([&] { return CountLines(log, prefix) >= count; });
}

// The texts of the CRITICAL lines in order: the capture thread's file events.
inline std::vector<std::string> CriticalLines(const runtime_test::RecordingLog& log)
{
    std::vector<std::string> texts;
    for (const auto& line : log.Lines())
        if (line.level == LOG_CRITICAL)
            texts.push_back(line.text);
    return texts;
}

}  // namespace capture_test
