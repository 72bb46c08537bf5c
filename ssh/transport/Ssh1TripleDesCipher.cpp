/*
 * Runs triple DES as three single-DES passes, each with a context whose CBC state carries on from
 * one Crypt call to the next. Open creates the contexts, SetKey then keys them, and Crypt feeds
 * each stage's output to the next.
 */
#include "ssh/transport/Ssh1TripleDesCipher.h"

namespace {

constexpr uint32_t kDesKey = 8;
constexpr uint8_t kZeroIv[kDesKey] = {};

}  // namespace

bool Ssh1TripleDesCipher::Open()
{
    m_des.reset(EVP_CIPHER_fetch(m_library, "DES-CBC", nullptr));
    if (m_des == nullptr)
        return false;
    for (EvpCipherCtxPtr& stage : m_stages) {
        stage.reset(EVP_CIPHER_CTX_new());
        if (stage == nullptr)
            return false;
    }
    return true;
}

bool Ssh1TripleDesCipher::SetKey(const uint8_t* key, uint32_t keyLength, const uint8_t*, bool encrypt)
{
    const uint8_t* keys[kStages] = {key, key + kDesKey, key};
    // Deciphering undoes the stages in reverse, so the third key moves to stage 0.
    if (keyLength >= 3 * kDesKey)
        keys[encrypt ? 2 : 0] = key + 2 * kDesKey;
    for (int i = 0; i < kStages; ++i) {
        // Enciphering gives encrypt, decrypt, encrypt; deciphering gives decrypt, encrypt,
        // decrypt.
        bool stageEncrypts = (i == 1) != encrypt;
        if (EVP_CipherInit_ex(m_stages[i].get(), m_des.get(), nullptr, keys[i], kZeroIv, stageEncrypts ? 1 : 0) != 1)
            return false;
    }
    return true;
}

bool Ssh1TripleDesCipher::Crypt(uint8_t* destination, const uint8_t* source, uint32_t length)
{
    const uint8_t* input = source;
    for (EvpCipherCtxPtr& stage : m_stages) {
        if (EVP_Cipher(stage.get(), destination, input, length) <= 0)
            return false;
        // From the second stage on, the data is transformed in place.
        input = destination;
    }
    return true;
}
