#pragma once
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "runtime/OpenSslOwners.h"

// A cipher that the SSH client composes from OpenSSL ciphers (the protocol 1
// forms), keyed and run like an OpenSSL cipher context. Its OpenSSL contexts
// wipe their keys when they are freed.
class SshCipherForm {
public:
    virtual ~SshCipherForm() = default;

    // Fetches the OpenSSL ciphers and makes the contexts; false when one is
    // not available.
    virtual bool Open() = 0;
    // Keys the form for a direction; a null IV means all zeros. False when
    // OpenSSL refuses the key.
    virtual bool SetKey(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, bool encrypt) = 0;
    // Runs over length bytes (whole blocks) from source to destination, which
    // may be the same buffer; false when OpenSSL fails.
    virtual bool Crypt(uint8_t* destination, const uint8_t* source, uint32_t length) = 0;
};
