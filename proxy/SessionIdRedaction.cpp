/*
 * Shortens a session ID to a keyed digest for log lines. RedactSessionId settles empty input first
 * and then takes the key from ProcessKey, which draws it at the first call and shares it with
 * later ones.
 */
#include "proxy/SessionIdRedaction.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {
constexpr size_t kKeySize = 32;
constexpr size_t kShownBytes = 4;

struct RedactionKey {
    unsigned char bytes[kKeySize] = {};
    bool ready = false;
};

const RedactionKey& ProcessKey()
{
    static RedactionKey key;
    static std::once_flag drawn;
    // Concurrent first callers wait here until the draw is done. A failed draw is not repeated:
    // ready stays false, and later IDs show as question marks.
    std::call_once(drawn, [] { key.ready = RAND_bytes(key.bytes, sizeof key.bytes) == 1; });
    return key;
}
}

const char* RedactSessionId(const char* sessionId, char* output, size_t size)
{
    if (size == 0)
        return output;
    output[0] = '\0';
    if (!sessionId || sessionId[0] == '\0')
        return output;
    const RedactionKey& key = ProcessKey();
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLength = 0;
    if (!key.ready || !EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.bytes, sizeof key.bytes,
                                 reinterpret_cast<const unsigned char*>(sessionId), strlen(sessionId), mac,
                                 sizeof mac, &macLength) ||
        macLength < kShownBytes) {
        snprintf(output, size, "#????????");
        return output;
    }
    // An output shorter than kRedactedSessionIdSize gets a cut but still terminated text.
    snprintf(output, size, "#%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3]);
    return output;
}
