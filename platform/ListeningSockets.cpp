/*
 * Finds a listening socket among the process's own descriptors by walking /proc/self/fd and
 * stopping at the first one that passes every test of the helper above it.
 */
#include "platform/ListeningSockets.h"

#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// The descriptor is a listening IPv4 socket bound to the port at an address
// that overlaps the one asked about.
bool ListensOn(int fd, uint32_t address, int port)
{
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
        return false;
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
        return false;
    sockaddr_in bound{};
    length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET)
        return false;
    if (ntohs(bound.sin_port) != port)
        return false;
    uint32_t boundAddress = bound.sin_addr.s_addr;
    return boundAddress == address || boundAddress == htonl(INADDR_ANY) || address == htonl(INADDR_ANY);
}

}  // namespace

bool ProcessListensOn(uint32_t address, int port)
{
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return false;
    int own = dirfd(directory);
    bool found = false;
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which do not parse as numbers, and the descriptor that opendir holds
        // for this walk.
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        if (ListensOn(static_cast<int>(fd), address, port)) {
            found = true;
            break;
        }
    }
    closedir(directory);
    return found;
}
