/*
 * Gives a test a complete SSHVars context, set up by ssh_context_init and released by
 * ssh_context_free, without a real proxy session behind it. The context talks to a RecordingHost,
 * which keeps the log lines and answers the other questions with empty or false values; tests that
 * need more derive from it. A test drives the client through the context pointer, then looks at
 * streams, handles, state and host.Logged(). Calls expected to die with a fatal error are wrapped
 * in Abandoned, which stops the error there.
 */
#pragma once
// A whole SSH session context as the SSH control builds it, with a host that
// records every proxy log line with its level, for the tests of the context,
// logging, buffers and pseudo-sockets.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ssh/transport/SshBuffer.h"
#include "ssh/SshContext.h"
#include "ssh/SshLog.h"
#include "ssh/SshSessionHost.h"
#include "ssh/SshVars.h"
#include "SshTestCrypto.h"

namespace ssh_test {

struct LoggedLine {
    int level;
    std::string line;
};

// By default there is no host service, no saved fingerprint and no key, and the requests to the
// session do nothing.
class RecordingHost : public ISshSessionHost {
public:
    int LogLevel() const override { return level; }
    // Both the connection thread and a proxy thread log.
    void Log(int lineLevel, const char* line) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        lines.push_back({lineLevel, line});
    }
    const char* SessionName() const override { return "session"; }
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
    // Null when one of the two providers could not be loaded.
    OSSL_LIB_CTX* CryptoLibrary() const override { return ssh_test::TestCryptoContext(); }
    bool ApplicationStopping() const override { return false; }
    void QueueSessionState(int) override {}
    void ForceHostDisconnect() override {}

    // True when some line ends with ": SSH: " and the message.
    bool Logged(const std::string& message) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const LoggedLine& logged : lines) {
            // 7 is the length of ": SSH: ". The size check comes first because the subtraction is
            // unsigned and would wrap on a short line. For the message "x", the line "a: SSH: x"
            // of 9 characters is compared from 9 - 1 - 7 = 1.
            if (logged.line.size() >= message.size() + 7 &&
                logged.line.compare(logged.line.size() - message.size() - 7, std::string::npos, ": SSH: " + message) == 0)
                return true;
        }
        return false;
    }

    int level = 7;
    // Read it directly only when no other thread can still log; Logged() takes the lock.
    std::vector<LoggedLine> lines;

private:
    mutable std::mutex m_mutex;
};

// The pointers are passed on as they are, so the strings must live at least until the session is
// constructed. The key is a std::string because its length counts, not a closing zero.
struct SessionValues {
    const char* name = "Host1";
    const char* user = nullptr;
    const char* password = nullptr;
    std::string key;
    const char* terminal = nullptr;
    int32_t rows = 0;
    int32_t columns = 0;
};

class TestSession {
public:
    explicit TestSession(const SessionValues& values = SessionValues()) : m_vars(new SSHVars())
    {
        // An empty key becomes a null pointer with length 0.
        const uint8_t* key = values.key.empty() ? nullptr : reinterpret_cast<const uint8_t*>(values.key.data());
        ssh_context_init(m_vars.get(), &host, nullptr, values.name, values.user, values.password, key,
                         static_cast<uint32_t>(values.key.size()), values.terminal, values.rows, values.columns);
    }
    // Runs before the members are destroyed, so the host can still take what the release logs.
    ~TestSession() { ssh_context_free(m_vars.get()); }
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;

    SSHVars* get() const { return m_vars.get(); }
    SSHVars* operator->() const { return m_vars.get(); }

    SshBuffer& Stream(SshStreamIndex index) const { return m_vars->streams[index].buffer; }
    SSHSOCK Sock(SshStreamIndex index) const { return m_vars->socks[index]; }
    // Copies the bytes without consuming them and without taking the stream's lock, so no other
    // thread may be using the stream.
    std::string Contents(SshStreamIndex index) const
    {
        SshBuffer& buffer = Stream(index);
        return std::string(reinterpret_cast<const char*>(buffer_data(&buffer)), buffer_len(&buffer));
    }
    int TrackedBlocks() const { return m_vars->allocations->count; }

    RecordingHost host;

private:
    std::unique_ptr<SSHVars> m_vars;
};

// Runs body; true when a fatal error abandoned it.
template <class Body>
bool Abandoned(Body&& body)
{
    // ssh_run_guarded returns true when the body ran to its end, hence the negation.
    return !ssh_run_guarded(std::forward<Body>(body));
}

}  // namespace ssh_test
