#pragma once
#include "runtime/ApplicationLog.h"

class CInetAddress;

// Everything a channel reaches beyond its socket: the log, whether the
// program is stopping or the connection was aborted (either ends a channel's
// waits) and the capture of raw bytes. The side that owns the connection
// implements it (a proxy session for its links, the application for the web
// server's connections); it outlives the channel or is replaced with
// CTcpChannel::SetContext before it goes. An SSH host link's channel takes
// a context with more (proxy/SshChannelContext.h).
class IChannelContext : public IApplicationLog {
public:
    virtual bool IsStopRequested() const = 0;
    virtual bool IsAborted() const = 0;

    // 1 when the raw bytes exchanged with this peer are to be captured.
    virtual int IsCaptureAddress(const CInetAddress& peer) const = 0;
    // Records the bytes with the header "<tag> <<== from" when from is given,
    // else "<tag> ==>> to".
    virtual void CaptureData(const char* tag, const char* data, int length, const char* from, const char* to) = 0;

protected:
    ~IChannelContext() = default;
};
