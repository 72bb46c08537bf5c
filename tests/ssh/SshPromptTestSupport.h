#pragma once
// The proxy side of a session for the prompt, host-key and authentication
// tests: a host interface with saved fingerprint slots, a verify flag and a
// record of what the SSH client asked of its proxy session; a connection
// thread that runs a piece of the SSH client as the session's own thread;
// and the client's screen and keyboard as SSHControl gives them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SshKeyFixtures.h"
#include "SshTestSession.h"
#include "platform/Sleep.h"
#include "platform/SystemThread.h"
#include "ssh/SshPrompt.h"
#include "ssh/transport/SshSock.h"
#include "ssh/SshVars.h"

namespace ssh_test {

struct SavedKey {
    int slot;
    std::string fingerprint;

    bool operator==(const SavedKey&) const = default;
};

class FakeSessionHost : public RecordingHost {
public:
    bool HasHostService() const override { return hasHostService; }
    bool VerifyHostKey() const override { return verify; }
    void LockSavedKeys() override
    {
        EXPECT_EQ(lockDepth, 0) << "the saved-keys lock is not re-entrant";
        ++lockDepth;
        ++lockCount;
    }
    void UnlockSavedKeys() override { --lockDepth; }
    bool ReadSavedKeyFingerprint(int slot, char* out, size_t size) override
    {
        EXPECT_EQ(lockDepth, 1) << "slot read without the saved-keys lock";
        if (slots[slot].empty())
            return false;
        snprintf(out, size, "%s", slots[slot].c_str());
        return true;
    }
    bool SaveKeyFingerprint(int slot, const char* fingerprint) override
    {
        EXPECT_EQ(lockDepth, 1) << "slot saved without the saved-keys lock";
        slots[slot] = fingerprint;
        saves.push_back({slot, fingerprint});
        return true;
    }
    bool ApplicationStopping() const override { return stopping; }
    void QueueSessionState(int state) override
    {
        std::lock_guard<std::mutex> guard(m_queueMutex);
        queued.push_back(state);
    }
    void ForceHostDisconnect() override { ++forcedDisconnects; }
    // The connection thread asks its session to fetch what it wrote.
    void QueueSessionStep() override
    {
        if (onStep)
            onStep();
    }

    std::vector<int> Queued()
    {
        std::lock_guard<std::mutex> guard(m_queueMutex);
        return queued;
    }

    bool hasHostService = true;
    bool verify = true;
    std::string slots[2];
    std::vector<SavedKey> saves;
    int lockDepth = 0;
    int lockCount = 0;
    std::atomic<bool> stopping{false};
    std::vector<int> queued;
    int forcedDisconnects = 0;
    std::function<void()> onStep;

private:
    std::mutex m_queueMutex;
};

// A session whose host interface is the fake; its keys are freed with it.
class PromptSession : public TestSession {
public:
    explicit PromptSession(const SessionValues& values = SessionValues()) : TestSession(values)
    {
        get()->host = &fake;
    }
    ~PromptSession()
    {
        for (KeyRecord* key : m_keys)
            key_discard(get(), key);
        // The fake goes before the context: what the release logs goes to the base's host.
        get()->host = &host;
    }

    // The public key of a fixture by its name in keys.txt.
    KeyRecord* ExpectedKey(const std::string& name)
    {
        Bytes blob = Expected(name).Bytes("blob");
        KeyRecord* key = key_from_blob(get(), blob.data(), static_cast<uint32_t>(blob.size()));
        m_keys.push_back(key);
        return key;
    }

    // Takes what a screen stream holds.
    std::string Take(SshStreamIndex index)
    {
        SshStream& stream = get()->streams[index];
        SshStreamGuard guard(stream.lock);
        std::string text(reinterpret_cast<const char*>(buffer_data(&stream.buffer)), buffer_len(&stream.buffer));
        buffer_reset(&stream.buffer);
        return text;
    }
    std::string TakeStdout() { return Take(SSH_STREAM_STDOUT); }
    std::string TakeStderr() { return Take(SSH_STREAM_STDERR); }

    // The client's keystrokes at a prompt; the number of bytes it used.
    uint32_t Type(const std::string& keys)
    {
        return prompt_edit_input(get(), reinterpret_cast<const uint8_t*>(keys.data()),
                                 static_cast<uint32_t>(keys.size()));
    }

    // Waits, bounded, until the connection thread has opened the prompt.
    bool WaitForPrompt(int uiState)
    {
        return WaitUntil([&] { return get()->ui_state == uiState; });
    }

    // Answers the next prompt of that kind with the keys; false when no such
    // prompt opened.
    bool Answer(int uiState, const std::string& keys)
    {
        if (!WaitForPrompt(uiState))
            return false;
        Type(keys);
        return true;
    }

    static bool WaitUntil(const std::function<bool()>& condition)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            SleepMilliseconds(2);
        }
        return true;
    }

    FakeSessionHost fake;

private:
    std::vector<KeyRecord*> m_keys;
};

// Runs body as the session's connection thread: a fatal error on it ends
// the body, as it ends the real thread. The destructor stops and joins a
// thread that is still running (every wait of the SSH client sees the stop).
class ConnectionThread {
public:
    ConnectionThread(SSHVars* ctx, std::function<void()> body) : m_ctx(ctx)
    {
        ctx->thread_running = 1;
        m_thread = std::thread([this, body] {
            m_ctx->thread_id = CurrentThreadId();
            m_completed = ssh_run_guarded(body);
            m_ctx->thread_running = 0;
        });
    }
    ~ConnectionThread()
    {
        if (m_thread.joinable()) {
            m_ctx->stop_requested = 1;
            m_thread.join();
        }
    }
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

    // Waits for the thread; true when the body ran to its end.
    bool Join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_completed;
    }

private:
    SSHVars* m_ctx;
    std::thread m_thread;
    std::atomic<bool> m_completed{false};
};

inline bool AllZero(const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

}  // namespace ssh_test
