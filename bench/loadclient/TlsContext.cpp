/*
 * Makes an OpenSSL client context without certificate checks or session cache; the caller frees
 * it.
 */
#include "TlsContext.h"

namespace loadclient {

SSL_CTX* MakeTlsContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    return ctx;
}

}  // namespace loadclient
