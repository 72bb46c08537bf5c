#pragma once
#include <cstdint>
#include <memory>

#include "proxy/channels/ChannelContext.h"
#include "ssh/SshSessionHost.h"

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

// The channel context of a connection that can carry an SSH host link (a
// proxy session's): beside what every channel reaches, the session's side of
// the SSH client and its timer. Only the SSH channel sees this part, so the
// stream channels and their other owners (the web server) need nothing of
// the SSH client.
class ISshChannelContext : public IChannelContext {
public:
    // The host interface of an SSH client for the connection; null when none
    // can be made.
    virtual std::unique_ptr<IChannelSshHost> CreateSshHost() = 0;
    // Asks for one step of the connection at the monotonic time dueMs.
    virtual void ScheduleKick(int64_t dueMs) = 0;

protected:
    ~ISshChannelContext() = default;
};
