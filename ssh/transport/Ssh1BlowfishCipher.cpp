/*
 * Fits OpenSSL's Blowfish-CBC to the word byte order of SSH protocol 1. Open must succeed before
 * SetKey, and SetKey before Crypt; the context carries the CBC state from one Crypt call to the
 * next.
 */
#include "ssh/transport/Ssh1BlowfishCipher.h"

namespace {

constexpr uint32_t kBlowfishBlock = 8;
constexpr uint8_t kZeroIv[kBlowfishBlock] = {};

}  // namespace

void reverse_word_bytes(uint8_t* destination, const uint8_t* source, uint32_t words)
{
    for (uint32_t i = 0; i < words; ++i, source += 4, destination += 4) {
        // All four bytes are read before one is written, which is what lets source and destination
        // be the same.
        uint8_t b0 = source[0], b1 = source[1], b2 = source[2], b3 = source[3];
        destination[0] = b3;
        destination[1] = b2;
        destination[2] = b1;
        destination[3] = b0;
    }
}

bool Ssh1BlowfishCipher::Open()
{
    m_cipher.reset(EVP_CIPHER_fetch(m_library, "BF-CBC", nullptr));
    m_context.reset(EVP_CIPHER_CTX_new());
    return m_cipher != nullptr && m_context != nullptr;
}

bool Ssh1BlowfishCipher::SetKey(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, bool encrypt)
{
    EVP_CIPHER_CTX* context = m_context.get();
    // The order matters: the cipher and direction, then the key length, and only then the key,
    // which is expanded at that length. The final -1 keeps the direction.
    return EVP_CipherInit_ex(context, m_cipher.get(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(keyLength)) == 1 &&
           EVP_CipherInit_ex(context, nullptr, nullptr, key, iv != nullptr ? iv : kZeroIv, -1) == 1;
}

bool Ssh1BlowfishCipher::Crypt(uint8_t* destination, const uint8_t* source, uint32_t length)
{
    // The swapped copy goes to destination and the cipher works there.
    reverse_word_bytes(destination, source, length / 4);
    int result = EVP_Cipher(m_context.get(), destination, destination, length);
    reverse_word_bytes(destination, destination, length / 4);
    return result > 0;
}
