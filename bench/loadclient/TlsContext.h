#pragma once
#include <memory>
#include <openssl/ssl.h>

namespace loadclient {

using TlsContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A client context that takes any certificate: the benchmark measures the
// relay, not the trust chain. Every connection makes a full handshake (no
// session is offered for reuse). Null when OpenSSL cannot make one.
SSL_CTX* MakeTlsContext();

}  // namespace loadclient
