#pragma once
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/types.h>

struct SSHVars;
struct KexState;

// The Diffie-Hellman group exchange ("diffie-hellman-group-exchange-sha1",
// "diffie-hellman-group-exchange-sha256"): asks the host for a group and
// leaves the handler of its KEX_DH_GEX_GROUP in the dispatch table; that
// handler sends KEX_DH_GEX_INIT and waits in turn for KEX_DH_GEX_REPLY.
void kexgex_client(SSHVars* ctx, KexState* kex);

// The exchange hash of the group exchange with the digest into hash (at
// least the digest's size); with min or max -1 (an old-style request) only
// the wanted size enters the hash.
void kexgex_exchange_hash(SSHVars* ctx, const EVP_MD* digest, const char* clientVersion, const char* serverVersion,
                          const uint8_t* clientKexinit, uint32_t clientKexinitLength, const uint8_t* serverKexinit,
                          uint32_t serverKexinitLength, const uint8_t* hostKeyBlob, uint32_t hostKeyBlobLength,
                          int min, int wanted, int max, const BIGNUM* prime, const BIGNUM* generator,
                          const BIGNUM* clientPublic, const BIGNUM* serverPublic, const BIGNUM* shared, uint8_t* hash,
                          uint32_t* hashLength);
