#include "proxy/channels/CryptoSetup.h"

#include <ctime>
#include <mutex>
#include <openssl/err.h>

#include "proxy/channels/CryptoLibrary.h"
#include "proxy/channels/RandomSeed.h"
#include "proxy/channels/SslServerContext.h"
#include "runtime/ApplicationLog.h"

namespace {

// The set-up's state. The context is replaced only while no channel exists,
// but the sweep flushes its cache from the scheduler's thread, so every use
// of the pointer is under the lock; an SSL object keeps its own reference.
struct CryptoState {
    std::mutex lock;
    SslCtxPtr context;
    bool initialized = false;
};

CryptoState& State()
{
    static CryptoState state;
    return state;
}

}  // namespace

int InitSsl(IApplicationLog* application, const char* certFile, const char* keyFile)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Loads the legacy provider now, so that its absence is logged at the start.
    CryptoLibraryContext();
    CryptoState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.context.reset();
        state.initialized = true;
    }
    if (certFile && keyFile) {
        SslCtxPtr context = CreateSslServerContext(application, certFile, keyFile);
        if (!context)
            return 0;
        std::lock_guard<std::mutex> guard(state.lock);
        state.context = std::move(context);
    }
    LoadRandomSeed(kRandomSeedFileName);
    return SeedRandomPool(application) ? 1 : 0;
}

void CleanupSsl(IApplicationLog*)
{
    CryptoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.initialized)
        SaveRandomSeed(kRandomSeedFileName);
    state.initialized = false;
    state.context.reset();
}

void FlushSslSessionCache()
{
    CryptoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.context)
        SSL_CTX_flush_sessions(state.context.get(), static_cast<long>(time(nullptr)));
}

SSL* NewServerSsl()
{
    CryptoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.context ? SSL_new(state.context.get()) : nullptr;
}

bool HasSslServerContext()
{
    CryptoState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.context != nullptr;
}
