#pragma once
// The private OpenSSL library context with the legacy and default providers
// that the proxy gives the SSH client, made once for the test program.
#include <memory>

#include <openssl/provider.h>

namespace ssh_test {

class TestCryptoLibrary {
public:
    TestCryptoLibrary() : m_context(OSSL_LIB_CTX_new())
    {
        if (m_context == nullptr)
            return;
        m_legacy = OSSL_PROVIDER_load(m_context, "legacy");
        m_default = OSSL_PROVIDER_load(m_context, "default");
    }
    ~TestCryptoLibrary()
    {
        if (m_default != nullptr)
            OSSL_PROVIDER_unload(m_default);
        if (m_legacy != nullptr)
            OSSL_PROVIDER_unload(m_legacy);
        OSSL_LIB_CTX_free(m_context);
    }
    TestCryptoLibrary(const TestCryptoLibrary&) = delete;
    TestCryptoLibrary& operator=(const TestCryptoLibrary&) = delete;

    OSSL_LIB_CTX* Get() const { return m_legacy != nullptr && m_default != nullptr ? m_context : nullptr; }

private:
    OSSL_LIB_CTX* m_context;
    OSSL_PROVIDER* m_legacy = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
};

inline OSSL_LIB_CTX* TestCryptoContext()
{
    static TestCryptoLibrary library;
    return library.Get();
}

}  // namespace ssh_test
