/*
 * Hands the channel calls straight to the application object given at construction and keeps no
 * state of its own, so that object must outlive this one.
 */
#include "app/ApplicationChannelContext.h"

#include "app/Application.h"
#include "runtime/Capturing.h"

void CApplicationChannelContext::LogV(int level, const char* format, va_list arguments)
{
    m_application->LogV(level, format, arguments);
}

int CApplicationChannelContext::CurrentLogLevel() const
{
    return m_application->CurrentLogLevel();
}

bool CApplicationChannelContext::IsStopRequested() const
{
    return m_application->IsStopRequested();
}

int CApplicationChannelContext::IsCaptureAddress(const CInetAddress& peer) const
{
    return m_application->IsCaptureAddress(peer);
}

void CApplicationChannelContext::CaptureData(const char* tag, const char* data, int length, const char* from,
                                             const char* to)
{
    // Without a capture object the data is dropped quietly; the caller gets no sign of it.
    if (CCapturing* capturing = m_application->GetCapturing())
        capturing->CaptureData(tag, data, length, from, to);
}
