#pragma once
#include <cstdint>

// True when one of this process's own descriptors is an IPv4 TCP socket
// listening on the port (host order) at the address (network order), or at
// an address that overlaps it: either side being the any address 0.0.0.0.
// A configuration check asks it to tell a port that a restart will release
// from one that another process holds.
bool ProcessListensOn(uint32_t address, int port);
