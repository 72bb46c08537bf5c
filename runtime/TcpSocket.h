#pragma once
#include "runtime/Socket.h"

// The connection socket that every channel owns, with the wait, receive and
// send operations under the names the channels use.
class CTcpSocket : public CSocket {
public:
    CTcpSocket() = default;
    // Takes ownership of a connected handle.
    explicit CTcpSocket(int handle) : CSocket(handle) {}

    int WaitReadable(int milliseconds) const;
    int WaitWritable(int milliseconds) const;
    int Recv(void* buffer, int size);
    int Send(const void* data, int length);
    CSocket* GetSocket() { return this; }
};
