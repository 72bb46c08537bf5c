/*
 * Sets up a separate OpenSSL library context for legacy ciphers and fetches ciphers from it. The
 * first call of CryptoLibraryContext builds the context with both providers, and FetchLegacyCipher
 * goes through that call, so no set-up order is needed. The result is all or nothing: if a part
 * fails to load, the context is null and each fetch returns null.
 */
#include "proxy/channels/CryptoLibrary.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* context) const { OSSL_LIB_CTX_free(context); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
};

// The oldest queued OpenSSL error as text, or "no detail".
const char* LastOpenSslError(char* buffer, size_t size)
{
    // Takes the oldest error and clears the rest of this thread's queue, so a later failure does
    // not report leftovers.
    unsigned long error = ERR_get_error();
    if (error == 0)
        return "no detail";
    ERR_error_string_n(error, buffer, size);
    ERR_clear_error();
    return buffer;
}

// The private context and its two providers; the providers are unloaded
// before the context is freed.
class CLegacyLibrary {
public:
    CLegacyLibrary()
    {
        char detail[256];
        m_context.reset(OSSL_LIB_CTX_new());
        if (!m_context) {
            LogToCurrentApplication(LOG_ERROR, "Unable to create the OpenSSL library context for legacy ciphers: %s",
                                    LastOpenSslError(detail, sizeof detail));
            return;
        }
        m_legacy.reset(OSSL_PROVIDER_load(m_context.get(), "legacy"));
        // Tried only after the legacy provider loaded, so a null m_legacy below means that one
        // failed, and otherwise the message names "default".
        m_default.reset(m_legacy ? OSSL_PROVIDER_load(m_context.get(), "default") : nullptr);
        if (!m_legacy || !m_default) {
            LogToCurrentApplication(LOG_ERROR,
                                    "Unable to load the OpenSSL %s provider: RC4 and the other legacy ciphers are "
                                    "not available (%s)",
                                    m_legacy ? "default" : "legacy", LastOpenSslError(detail, sizeof detail));
            // Providers go before the context they were loaded into; the null context is what
            // callers test.
            m_default.reset();
            m_legacy.reset();
            m_context.reset();
        }
    }

    OSSL_LIB_CTX* Get() const { return m_context.get(); }

private:
    // Declared first so that it is destroyed last, after both providers.
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> m_context;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> m_legacy;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> m_default;
};

}  // namespace

OSSL_LIB_CTX* CryptoLibraryContext()
{
    // Made by the first caller; C++ guarantees one construction across threads.
    static CLegacyLibrary library;
    // A failed set-up is final: the constructor does not run again, so later callers get null
    // without another try.
    return library.Get();
}

EvpCipherPtr FetchLegacyCipher(const char* name)
{
    OSSL_LIB_CTX* context = CryptoLibraryContext();
    // A null name returns null without a log line.
    if (!context || !name)
        return nullptr;
    EvpCipherPtr cipher(EVP_CIPHER_fetch(context, name, nullptr));
    if (!cipher) {
        char detail[256];
        LogToCurrentApplication(LOG_ERROR, "Unable to fetch the %s cipher from the OpenSSL legacy provider: %s", name,
                                LastOpenSslError(detail, sizeof detail));
    }
    return cipher;
}
