#pragma once
#include "ssh/transport/SshCipherForm.h"

// Blowfish-CBC as SSH protocol 1 runs it: the bytes of every 32-bit word are
// reversed before and after OpenSSL's Blowfish-CBC, in place.
class Ssh1BlowfishCipher : public SshCipherForm {
public:
    explicit Ssh1BlowfishCipher(OSSL_LIB_CTX* library) : m_library(library) {}

    bool Open() override;
    bool SetKey(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, bool encrypt) override;
    bool Crypt(uint8_t* destination, const uint8_t* source, uint32_t length) override;

private:
    OSSL_LIB_CTX* m_library;
    EvpCipherPtr m_cipher;
    EvpCipherCtxPtr m_context;
};

// Copies words of 4 bytes from source to destination (which may be the same)
// with the order of the bytes in each word reversed.
void reverse_word_bytes(uint8_t* destination, const uint8_t* source, uint32_t words);
