/*
 * Reads memory and processor figures from the text files under /proc, opening them afresh on each
 * call. A figure that cannot be read comes back as 0, so callers cannot tell a missing process
 * from a zero reading. Memory results are in kilobytes, processor time in seconds.
 */
#include "ProcessFigures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace loadclient {
namespace {

// /proc/<pid>/<name> opened for reading; null for no process.
FILE* OpenProcFile(int pid, const char* name)
{
    if (pid <= 0) {
        return nullptr;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return std::fopen(path, "r");
}

}  // namespace

long RssKb(int pid)
{
    FILE* f = OpenProcFile(pid, "status");
    if (!f) {
        return 0;
    }
    long kb = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kb = std::atol(line + 6);
        }
    }
    std::fclose(f);
    return kb;
}

// Adds direct children only, not their descendants. Pages shared between the processes count once
// for each of them.
long TreeRssKb(int pid)
{
    long total = RssKb(pid);
    DIR* dir = opendir("/proc");
    if (!dir) {
        return total;
    }
    while (dirent* entry = readdir(dir)) {
        int child = std::atoi(entry->d_name);
        // Names in /proc that are not process numbers convert to 0 and are skipped here.
        if (child <= 0 || child == pid) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", child);
        FILE* f = std::fopen(path, "r");
        // A process may exit between the directory listing and this open.
        if (!f) {
            continue;
        }
        char buf[512];
        size_t got = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[got] = 0;
        // The command name may itself contain spaces or parentheses, so parsing starts after the
        // last one: "42 (a) b) S 17" yields parent 17.
        const char* close = std::strrchr(buf, ')');
        int parent = 0;
        if (close && std::sscanf(close + 2, "%*c %d", &parent) == 1 && parent == pid) {
            total += RssKb(child);
        }
    }
    closedir(dir);
    return total;
}

long TcpMemKb()
{
    FILE* f = std::fopen("/proc/net/sockstat", "r");
    if (!f) {
        return 0;
    }
    long pages = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "TCP:", 4) == 0) {
            const char* mem = std::strstr(line, " mem ");
            pages = mem ? std::atol(mem + 5) : 0;
        }
    }
    std::fclose(f);
    // The kernel reports this figure in pages; with 4096-byte pages, 300 pages become 1200 KB.
    return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds(int pid)
{
    FILE* f = OpenProcFile(pid, "stat");
    if (!f) {
        return 0;
    }
    char text[1024] = {};
    size_t length = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[length] = '\0';
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
    const char* p = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return 0;
    }
    // Clock ticks become seconds: 250 ticks at 100 per second are 2.5. The total runs from the
    // start of the process, so usage over a period is the difference of two calls.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace loadclient
