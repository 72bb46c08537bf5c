#pragma once
#include <memory>
#include <openssl/ssl.h>

#include "runtime/OpenSslOwners.h"

class IApplicationLog;

// Anonymous and unauthenticated suites are left out: with them no client
// could check whom it talks to.
inline constexpr char kSslCipherList[] = "ALL:!ADH:!aNULL:!eNULL:@STRENGTH";
// Sessions cached by this server are only resumed by this server.
inline constexpr char kSslSessionIdContext[] = "Quillarch";

// True when the file name ends in ".pem" in any letter case: such files are
// read as PEM, all others as ASN.1 (DER).
bool IsPemFileName(const char* name);

// The TLS server context: the certificate and its private key (a key that
// asks for a pass phrase is refused), TLS 1.2 or later, the cipher list,
// automatic ephemeral keys and a server-side session cache. Null when a step
// fails; the OpenSSL error lines and the failure are logged at ERROR, and a
// certificate or key that cannot be read is also named on standard output.
SslCtxPtr CreateSslServerContext(IApplicationLog* log, const char* certFile, const char* keyFile);
