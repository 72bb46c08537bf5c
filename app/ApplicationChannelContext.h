#pragma once
#include <cstdarg>

#include "proxy/channels/ChannelContext.h"

class CApplication;

// The channel context of connections that no proxy session owns (the web
// server's): the application's log, stop flag and capture; such a
// connection is never aborted and makes no SSH channel.
class CApplicationChannelContext final : public IChannelContext {
public:
    explicit CApplicationChannelContext(CApplication* application) : m_application(application) {}
    CApplicationChannelContext(const CApplicationChannelContext&) = delete;
    CApplicationChannelContext& operator=(const CApplicationChannelContext&) = delete;

    void LogV(int level, const char* format, va_list arguments) override;
    int CurrentLogLevel() const override;
    bool IsStopRequested() const override;
    bool IsAborted() const override { return false; }
    int IsCaptureAddress(const CInetAddress& peer) const override;
    void CaptureData(const char* tag, const char* data, int length, const char* from, const char* to) override;

private:
    CApplication* m_application;
};
