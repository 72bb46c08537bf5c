/*
 * Answers what a link's channel asks of its surroundings by passing each call on through the
 * session it holds. Log, stop flag and capture go to the session's application, the aborted flag
 * to the session itself, and kicks to the event monitor of the session's proxy service. It keeps
 * nothing but the session pointer, so each answer is as fresh as the call.
 */
#include "proxy/SessionChannelContext.h"

#include <new>

#include "proxy/EventMonitor.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/SshSessionHostAdapter.h"
#include "runtime/Capturing.h"

void CSessionChannelContext::LogV(int level, const char* format, va_list arguments)
{
    m_session->GetApplication()->LogV(level, format, arguments);
}

int CSessionChannelContext::CurrentLogLevel() const
{
    return m_session->GetApplication()->CurrentLogLevel();
}

bool CSessionChannelContext::IsStopRequested() const
{
    return m_session->GetApplication()->IsStopRequested();
}

bool CSessionChannelContext::IsAborted() const
{
    return m_session->IsAborted();
}

int CSessionChannelContext::IsCaptureAddress(const CInetAddress& peer) const
{
    return m_session->GetApplication()->IsCaptureAddress(peer);
}

void CSessionChannelContext::CaptureData(const char* tag, const char* data, int length, const char* from,
                                         const char* to)
{
    if (CCapturing* capturing = m_session->GetApplication()->GetCapturing())
        capturing->CaptureData(tag, data, length, from, to);
}

std::unique_ptr<IChannelSshHost> CSessionChannelContext::CreateSshHost()
{
    // A failed allocation gives a null pointer instead of an exception, so the caller has to check
    // the result.
    return std::unique_ptr<IChannelSshHost>(
        new (std::nothrow) CSshSessionHostAdapter(m_session->GetApplication(), m_session));
}

void CSessionChannelContext::ScheduleKick(int64_t dueMs)
{
    CProxyService* service = m_session->GetProxyService();
    // Without a service or a monitor the request is dropped and the caller is not told.
    if (CEventMonitor* monitor = service ? service->GetEventMonitor() : nullptr)
        monitor->ScheduleKick(m_session, dueMs);
}
