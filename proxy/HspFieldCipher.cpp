/*
 * Enciphers or deciphers one protocol field with RC4 under a key derived from the label, password
 * digest and nonce. HspCryptField hashes these, StartFieldCipher sets up the context and discards
 * the first keystream bytes, and the data then runs through in pieces.
 */
#include "proxy/HspFieldCipher.h"

#include <cstring>
#include <openssl/crypto.h>

#include "proxy/HspChecksum.h"
#include "proxy/channels/CryptoLibrary.h"

const char kHspLabelSessionId[] = "sessionid";
const char kHspLabelSshUserName[] = "sshusername";
const char kHspLabelSshPassword[] = "sshpassword";
const char kHspLabelSshKey[] = "sshkey";

namespace {
constexpr int kKeySize = 8;
constexpr int kDroppedKeystream = 256;
constexpr int kStep = 256;

// An RC4 context keyed for the field, with the first keystream bytes spent.
EvpCipherCtxPtr StartFieldCipher(const unsigned char key[kKeySize])
{
    EvpCipherPtr rc4 = FetchLegacyCipher("RC4");
    if (!rc4)
        return nullptr;
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    // The key length must be set between the two initialisations: the first selects the cipher
    // without a key, the last loads exactly 8 key bytes.
    if (!context || EVP_CipherInit_ex2(context.get(), rc4.get(), nullptr, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(context.get(), kKeySize) != 1 ||
        EVP_CipherInit_ex2(context.get(), nullptr, key, nullptr, 1, nullptr) != 1)
        return nullptr;
    unsigned char scratch[kDroppedKeystream] = {};
    int produced = 0;
    // Running 256 bytes through the context moves the keystream on by as many; both ends must drop
    // the same number.
    if (EVP_CipherUpdate(context.get(), scratch, &produced, scratch, sizeof scratch) != 1)
        return nullptr;
    // Enciphering zeros leaves raw keystream in scratch.
    OPENSSL_cleanse(scratch, sizeof scratch);
    return context;
}
}

int HspCryptField(unsigned char* output, const unsigned char* passwordDigest, unsigned char* input, int length,
                  const char* label, int digestLength, const unsigned char* nonce, int nonceLength)
{
    // Negative lengths would turn into huge sizes in the casts below.
    if (length < 0 || digestLength < 0 || nonceLength < 0 || !label)
        return -1;
    unsigned char digest[kHspSha1Size];
    if (!HspSha1(digest, {{reinterpret_cast<const unsigned char*>(label), strlen(label)},
                          {passwordDigest, static_cast<size_t>(digestLength)},
                          {nonce, static_cast<size_t>(nonceLength)}}))
        return -1;
    EvpCipherCtxPtr context = StartFieldCipher(digest);
    // Wiped before the context is tested, so the key material goes on failure as well.
    OPENSSL_cleanse(digest, sizeof digest);
    if (!context)
        return -1;
    unsigned char* target = output ? output : input;
    // The context carries the keystream position across pieces: a length of 600 runs as 256, 256
    // and 88. A zero length skips the loop and returns 0.
    for (int done = 0; done < length; done += kStep) {
        int piece = length - done < kStep ? length - done : kStep;
        int produced = 0;
        if (EVP_CipherUpdate(context.get(), target + done, &produced, input + done, piece) != 1 || produced != piece) {
            // A half-enciphered field must not pass for a whole one.
            OPENSSL_cleanse(target, static_cast<size_t>(length));
            return -1;
        }
    }
    return length;
}
