#pragma once
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "proxy/SshChannelContext.h"

class CProxySession;

// The channel context of a proxy session's links: the application's log,
// stop flag and capture, the session's aborted flag, the session's side of
// the SSH client of its host link, and the kicks of its proxy service's
// event monitor. Each session holds one; a link that moves into another
// session takes that session's context.
class CSessionChannelContext final : public ISshChannelContext {
public:
    explicit CSessionChannelContext(CProxySession* session) : m_session(session) {}
    CSessionChannelContext(const CSessionChannelContext&) = delete;
    CSessionChannelContext& operator=(const CSessionChannelContext&) = delete;

    void LogV(int level, const char* format, va_list arguments) override;
    int CurrentLogLevel() const override;
    bool IsStopRequested() const override;
    bool IsAborted() const override;
    int IsCaptureAddress(const CInetAddress& peer) const override;
    void CaptureData(const char* tag, const char* data, int length, const char* from, const char* to) override;
    std::unique_ptr<IChannelSshHost> CreateSshHost() override;
    void ScheduleKick(int64_t dueMs) override;

private:
    CProxySession* m_session;
};
