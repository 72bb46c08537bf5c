/*
 * Serves a host service by passing its calls on to the application, except name look-up, which
 * goes through CInetAddress. Without an application, properties and tables come back null, log
 * lines are dropped and the log level reads 0.
 */
#include "proxy/HostServiceContext.h"

#include <cstring>

#include "proxy/ProxyHost.h"
#include "runtime/InetAddress.h"

CPropertyStore* CApplicationHostContext::GetProperties() const
{
    return m_application ? m_application->GetProperties() : nullptr;
}

const CXlateTable* CApplicationHostContext::FindXlateTable(const char* name, bool ebcdic) const
{
    return m_application ? m_application->FindXlateTable(name, ebcdic) : nullptr;
}

int CApplicationHostContext::ResolveAddress(const char* name, char* dotted, size_t size)
{
    CInetAddress address;
    if (!name || !address.Parse(name, 0))
        return 0;
    // The text carries no port because the name had none.
    const char* text = address.GetText();
    size_t length = strlen(text);
    // The size must cover the terminator: 256 bytes take at most 255 characters. A refused text
    // leaves the caller's buffer untouched.
    if (length == 0 || length >= size)
        return 0;
    memcpy(dotted, text, length + 1);
    return 1;
}

void CApplicationHostContext::LogV(int level, const char* format, va_list arguments)
{
    if (m_application)
        m_application->LogV(level, format, arguments);
}

int CApplicationHostContext::CurrentLogLevel() const
{
    return m_application ? m_application->CurrentLogLevel() : 0;
}
