#pragma once
// Shared by the key fuzz targets: a whole SSH session context whose host
// keeps the last log lines (so a target can tell why a loader refused), and
// the outcome checks every loader must pass.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "SshFuzzHost.h"
#include "ssh/SshAlloc.h"
#include "ssh/SshContext.h"
#include "ssh/keys/SshKey.h"
#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

namespace ssh_key_fuzz {

// A host that keeps the session's log lines.
class LineKeepingHost : public SshFuzzHost {
public:
    int LogLevel() const override { return 7; }
    void Log(int, const char* line) override { lines.emplace_back(line); }

    bool LogContains(const char* text) const
    {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::vector<std::string> lines;
};

// A session as the SSH control makes it; what a target leaves is freed with it.
class Session {
public:
    Session() : m_vars(new SSHVars())
    {
        ssh_context_init(m_vars.get(), &host, nullptr, "fuzz", nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        m_trackedAtStart = m_vars->allocations->count;
    }
    ~Session() { ssh_context_free(m_vars.get()); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SSHVars* get() const { return m_vars.get(); }
    int TrackedSinceStart() const { return m_vars->allocations->count - m_trackedAtStart; }

    LineKeepingHost host;

private:
    std::unique_ptr<SSHVars> m_vars;
    int m_trackedAtStart = 0;
};

// The pass phrase a target tries, chosen by a byte of the input: the
// fixtures' own, a wrong one, or none.
inline const char* PassphraseOf(uint8_t choice)
{
    static const char* const kPassphrases[] = {"quillarch-pass", "", "wrong"};
    return kPassphrases[choice % 3];
}

// What every loader's outcome must be: a key of an allowed type that can be
// fingerprinted, or nothing; the session either goes on or ended with one of
// the allowed codes; a key and its comment are the only tracked blocks left
// behind, also after a fatal error unwound the loader.
inline void CheckOutcome(Session& session, bool completed, KeyRecord* key, char* comment,
                         std::initializer_list<int> keyTypes, std::initializer_list<int> endStates)
{
    SSHVars* ctx = session.get();
    int state = ctx->state;
    bool stateAllowed = state == 0;
    for (int allowed : endStates)
        stateAllowed = stateAllowed || state == allowed;
    FUZZ_CHECK(stateAllowed);
    if (!completed) {
        FUZZ_CHECK(state != 0);
        FUZZ_CHECK(session.TrackedSinceStart() == 0);
        return;
    }
    if (key == nullptr) {
        FUZZ_CHECK(comment == nullptr);
        FUZZ_CHECK(session.TrackedSinceStart() == 0);
        return;
    }
    bool typeAllowed = false;
    for (int allowed : keyTypes)
        typeAllowed = typeAllowed || key->type == allowed;
    FUZZ_CHECK(typeAllowed);
    FUZZ_CHECK(key->pkey != nullptr);
    bool fingerprinted = ssh_run_guarded([&] {
        char* text = key_fingerprint(ctx, key, KEY_FP_SHA1, KEY_FP_HEX);
        FUZZ_CHECK(strlen(text) == 59);
        xfree(ctx, text);
    });
    // Only a key without any bytes to hash (a protocol 1 key of zeros) has none.
    FUZZ_CHECK(fingerprinted || ctx->state == SSH_ERR_CRYPTO);
    xfree(ctx, comment);
    key_free(ctx, key);
    FUZZ_CHECK(session.TrackedSinceStart() == 0);
}

}  // namespace ssh_key_fuzz
