/*
 * Asks the kernel about a connection without reading its data or blocking on it. FindRelayEnd gets
 * this side's port from LocalPort, then looks for the opposite end in the socket table.
 */
#include "SocketState.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace loadclient {

unsigned LocalPort(int fd)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 ? ntohs(local.sin_port) : 0;
}

RelayEnd FindRelayEnd(uint16_t relayPort, int fd)
{
    RelayEnd end;
    const unsigned ours = fd < 0 ? 0 : LocalPort(fd);
    if (ours == 0) {
        return end;
    }
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) {
        return end;
    }
    constexpr unsigned kEstablished = 1;
    char line[512];
    while (!end.found && std::fgets(line, sizeof line, f)) {
        unsigned localPort = 0, remotePort = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        // The heading line fails the scan and is skipped. Ports there are hexadecimal, so 1F90
        // matches relayPort 8080. The relay's row has its port as local and ours as remote; our
        // own row has them swapped.
        if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %lx:%lx", &localPort, &remotePort, &state, &tx, &rx) == 5 &&
            localPort == relayPort && remotePort == ours) {
            end.found = true;
            end.queued = static_cast<long>(tx);
            end.closed = state != kEstablished;
        }
    }
    std::fclose(f);
    return end;
}

bool PeerClosed(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int Unread(int fd)
{
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace loadclient
