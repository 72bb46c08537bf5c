#pragma once
#include <cstdint>
#include <memory>

#include "runtime/ApplicationLog.h"
#include "ssh/SshSessionHost.h"

class CInetAddress;

// The SSH client's host interface as the SSH channel holds it, with the two
// steps the channel takes on it beside the SSH client.
class IChannelSshHost : public ISshSessionHost {
public:
    ~IChannelSshHost() override = default;
    // The channel is about to fetch what the SSH client holds: a later write
    // of the connection thread needs a step of its own.
    virtual void StepTaken() = 0;
    // The SSH client has its own copies of the credentials by now.
    virtual void WipeCredentials() = 0;
};

// Everything a channel reaches beyond its socket: the log, whether the
// program is stopping or the connection was aborted (either ends a channel's
// waits), the capture of raw bytes, and for an SSH host link the session's
// side of the SSH client and its timer. The side that owns the connection
// implements it (a proxy session for its links, the application for the web
// server's connections); it outlives the channel or is replaced with
// CTcpChannel::SetContext before it goes.
class IChannelContext : public IApplicationLog {
public:
    virtual bool IsStopRequested() const = 0;
    virtual bool IsAborted() const = 0;

    // 1 when the raw bytes exchanged with this peer are to be captured.
    virtual int IsCaptureAddress(const CInetAddress& peer) const = 0;
    // Records the bytes with the header "<tag> <<== from" when from is given,
    // else "<tag> ==>> to".
    virtual void CaptureData(const char* tag, const char* data, int length, const char* from, const char* to) = 0;

    // The host interface of an SSH client for the connection; null where no
    // SSH channel can be made.
    virtual std::unique_ptr<IChannelSshHost> CreateSshHost() { return nullptr; }
    // Asks for one step of the connection at the monotonic time dueMs.
    virtual void ScheduleKick(int64_t) {}

protected:
    ~IChannelContext() = default;
};
