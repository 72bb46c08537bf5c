#pragma once
#include "ssh/transport/SshCipherForm.h"

// Triple DES as SSH protocol 1 runs it: three single-DES CBC stages, each
// chaining its own CBC state (inner CBC), the middle one in the opposite
// direction. A 16-byte key gives the first and third stage bytes 0 to 7 and
// the middle one bytes 8 to 15; from 24 bytes on, bytes 16 to 23 key the
// third stage when enciphering and the first when deciphering. No IV.
class Ssh1TripleDesCipher : public SshCipherForm {
public:
    explicit Ssh1TripleDesCipher(OSSL_LIB_CTX* library) : m_library(library) {}

    bool Open() override;
    bool SetKey(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, bool encrypt) override;
    bool Crypt(uint8_t* destination, const uint8_t* source, uint32_t length) override;

private:
    static constexpr int kStages = 3;

    OSSL_LIB_CTX* m_library;
    EvpCipherPtr m_des;
    EvpCipherCtxPtr m_stages[kStages];
};
