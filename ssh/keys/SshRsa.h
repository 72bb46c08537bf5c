#pragma once
#include <openssl/bn.h>

struct SSHVars;
struct KeyRecord;

// Protocol 1 RSA: PKCS #1 v1.5 encryption of a number with a key's public
// part. An exponent below 2 bits or even, or any failure, is fatal 109.
void rsa_public_encrypt(SSHVars* ctx, BIGNUM* out, const BIGNUM* in, const KeyRecord* key);

// The reverse with the key's private part: the decrypted length; 0 or less
// after an error 109, with out unchanged.
int rsa_private_decrypt(SSHVars* ctx, BIGNUM* out, const BIGNUM* in, const KeyRecord* key);

// The CRT exponents of a private key: dmp1 = d mod (p - 1) and dmq1 = d mod
// (q - 1). Failures are fatal 109.
void rsa_generate_additional_parameters(SSHVars* ctx, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                                        BIGNUM* dmp1, BIGNUM* dmq1);
