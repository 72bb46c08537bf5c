#pragma once
#include <cstdarg>
#include <cstddef>

#include "runtime/ApplicationLog.h"

class CPropertyStore;
class CXlateTable;
class IProxyHost;

// What a host service needs of the application that owns it: the live
// configuration, the translation tables, name look-up and the log. The
// running program gives CApplicationHostContext; tests give their own.
class IHostServiceContext : public IApplicationLog {
public:
    // The owning application, or null outside a running program.
    virtual IProxyHost* GetApplication() const = 0;
    virtual CPropertyStore* GetProperties() const = 0;
    virtual const CXlateTable* FindXlateTable(const char* name, bool ebcdic) const = 0;
    // Resolves a host name or a dotted address to its dotted-address text;
    // 1 on success, 0 when the name does not resolve or the text does not fit.
    virtual int ResolveAddress(const char* name, char* dotted, size_t size) = 0;

protected:
    ~IHostServiceContext() = default;
};

// The context of a host service made by the application: everything comes
// from the application object, names are looked up by the system's resolver.
class CApplicationHostContext final : public IHostServiceContext {
public:
    explicit CApplicationHostContext(IProxyHost* application) : m_application(application) {}

    IProxyHost* GetApplication() const override { return m_application; }
    CPropertyStore* GetProperties() const override;
    const CXlateTable* FindXlateTable(const char* name, bool ebcdic) const override;
    int ResolveAddress(const char* name, char* dotted, size_t size) override;
    void LogV(int level, const char* format, va_list arguments) override;
    int CurrentLogLevel() const override;

private:
    IProxyHost* m_application;
};
