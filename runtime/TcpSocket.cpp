/*
 * Passes waits and transfers, the latter with flags 0, to the underlying socket calls and returns
 * their results unchanged.
 */
#include "runtime/TcpSocket.h"

int CTcpSocket::WaitReadable(int milliseconds) const
{
    return SelectReadMs(milliseconds);
}

int CTcpSocket::WaitWritable(int milliseconds) const
{
    return SelectWriteMs(milliseconds);
}

int CTcpSocket::Recv(void* buffer, int size)
{
    return RecvFlags(buffer, size, 0);
}

int CTcpSocket::Send(const void* data, int length)
{
    return SendFlags(data, length, 0);
}
