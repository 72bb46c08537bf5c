#pragma once
#include <memory>
#include <openssl/evp.h>

#include "runtime/OpenSslOwners.h"

// The process's private OpenSSL library context with the "legacy" and
// "default" providers, for the old ciphers (RC4 and its kin) that the link
// protocols need. It is made once, on first use, and lives until the process
// ends; the default context that TLS uses never loads the legacy provider.
// Null when either provider cannot be loaded (that is logged once).
OSSL_LIB_CTX* CryptoLibraryContext();

// Fetches a cipher such as "RC4" from the private context; null (logged)
// when the context or the cipher is not available.
EvpCipherPtr FetchLegacyCipher(const char* name);
