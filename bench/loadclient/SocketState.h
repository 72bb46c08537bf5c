#pragma once
#include <cstdint>

// What the kernel tells about one connection of the load client.
namespace loadclient {

// The local port of a connection, 0 when it has none.
unsigned LocalPort(int fd);

// The relay's end of a connection, as /proc/net/tcp shows it: the bytes it
// has written towards this end and that this end has not acknowledged
// (queued or in flight; a silent client's is full once the relay has written
// all the kernel takes), and whether the relay has closed it (a close cannot
// reach a client that reads nothing: its FIN waits behind the unsent bytes).
struct RelayEnd {
    bool found = false;
    long queued = 0;
    bool closed = false;
};

RelayEnd FindRelayEnd(uint16_t relayPort, int fd);

// True when the peer has closed or reset the connection, read or not.
bool PeerClosed(int fd);

// Bytes waiting to be read on a connection.
int Unread(int fd);

}  // namespace loadclient
