#pragma once
// A bare SSH session for the tests of the client's small modules: a zeroed
// context with an allocation tracker and a host that keeps every log line,
// without streams or options, so that each module is tested on its own.
#include <memory>
#include <string>
#include <vector>

#include "ssh/SshAlloc.h"
#include "ssh/SshCompression.h"
#include "ssh/SshLog.h"
#include "ssh/SshSessionHost.h"
#include "ssh/SshVars.h"

class LogKeepingHost : public ISshSessionHost {
public:
    int LogLevel() const override { return 7; }
    void Log(int, const char* line) override { lines.emplace_back(line); }
    const char* SessionName() const override { return "test"; }
    const char* UserName() const override { return ""; }
    const char* Password() const override { return ""; }
    const unsigned char* KeyBytes() const override { return nullptr; }
    uint32_t KeyLength() const override { return 0; }
    const char* TerminalType() const override { return ""; }
    int TerminalRows() const override { return 0; }
    int TerminalColumns() const override { return 0; }
    bool HasHostService() const override { return false; }
    bool VerifyHostKey() const override { return false; }
    void LockSavedKeys() override {}
    void UnlockSavedKeys() override {}
    bool ReadSavedKeyFingerprint(int, char*, size_t) override { return false; }
    bool SaveKeyFingerprint(int, const char*) override { return false; }
    bool ApplicationStopping() const override { return false; }
    void QueueSessionState(int) override {}
    void ForceHostDisconnect() override {}

    std::vector<std::string> lines;
};

class ModuleSession {
public:
    ModuleSession() : m_vars(new SSHVars())
    {
        m_vars->host = &host;
        InitAllocation(m_vars.get());
    }
    ~ModuleSession()
    {
        compress_stop(m_vars.get());
        ReleaseAllocations(m_vars.get());
    }
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    SSHVars* get() const { return m_vars.get(); }
    SSHVars* operator->() const { return m_vars.get(); }

    // Log lines are "<session>: SSH: <message>"; the messages alone.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const std::string& line : host.lines)
            messages.push_back(line.substr(line.find("SSH: ") + 5));
        return messages;
    }
    int CountMessage(const std::string& message) const
    {
        int count = 0;
        for (const std::string& logged : Messages())
            count += logged == message;
        return count;
    }
    int TrackedBlocks() const { return m_vars->allocations->count; }

    LogKeepingHost host;

private:
    std::unique_ptr<SSHVars> m_vars;
};

// Runs body; true when a fatal error abandoned it.
template <class Body>
bool EndsFatally(Body&& body)
{
    return !ssh_run_guarded(std::forward<Body>(body));
}
