/*
 * Looks ciphers up in one table and keys, runs and releases a CipherState. cipher_init picks a
 * back end by the row's source: an OpenSSL context, or an SshCipherForm for the two protocol 1
 * variants; RunCipher hides the difference afterwards. A caller finds a row, calls cipher_init,
 * then cipher_encrypt for either direction, since the direction is fixed at keying, and
 * cipher_cleanup last. Chaining and keystream position live in the state between calls, so data
 * must pass through in stream order.
 */
#include "ssh/transport/SshCipher.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/transport/Ssh1BlowfishCipher.h"
#include "ssh/transport/Ssh1TripleDesCipher.h"
#include "ssh/SshLog.h"
#include "ssh/SshSessionHost.h"
#include "ssh/SshVars.h"

// Row order matters where rows share a number: a search for SSH_CIPHER_SSH2 stops at "3des-cbc".
// The searches run until a null name, so the last row must stay last. key_length is the least
// cipher_init accepts, not a fixed size.
const SshCipherRow cipher_rows[] = {
    {"none", SSH_CIPHER_NONE, 8, 0, 0, SSH_CIPHER_FROM_NULL, nullptr},
    {"des", SSH_CIPHER_DES, 8, 8, 0, SSH_CIPHER_FROM_LEGACY, "DES-CBC"},
    {"3des", SSH_CIPHER_3DES, 8, 16, 0, SSH_CIPHER_SSH1_3DES, "DES-CBC"},
    {"blowfish", SSH_CIPHER_BLOWFISH, 8, 32, 0, SSH_CIPHER_SSH1_BLOWFISH, "BF-CBC"},
    {"3des-cbc", SSH_CIPHER_SSH2, 8, 24, 0, SSH_CIPHER_FROM_DEFAULT, "DES-EDE3-CBC"},
    {"blowfish-cbc", SSH_CIPHER_SSH2, 8, 16, 0, SSH_CIPHER_FROM_LEGACY, "BF-CBC"},
    {"cast128-cbc", SSH_CIPHER_SSH2, 8, 16, 0, SSH_CIPHER_FROM_LEGACY, "CAST5-CBC"},
    {"arcfour", SSH_CIPHER_SSH2, 8, 16, 0, SSH_CIPHER_FROM_LEGACY, "RC4"},
    {"arcfour128", SSH_CIPHER_SSH2, 8, 16, 1536, SSH_CIPHER_FROM_LEGACY, "RC4"},
    {"arcfour256", SSH_CIPHER_SSH2, 8, 32, 1536, SSH_CIPHER_FROM_LEGACY, "RC4"},
    {"aes128-cbc", SSH_CIPHER_SSH2, 16, 16, 0, SSH_CIPHER_FROM_DEFAULT, "AES-128-CBC"},
    {"aes192-cbc", SSH_CIPHER_SSH2, 16, 24, 0, SSH_CIPHER_FROM_DEFAULT, "AES-192-CBC"},
    {"aes256-cbc", SSH_CIPHER_SSH2, 16, 32, 0, SSH_CIPHER_FROM_DEFAULT, "AES-256-CBC"},
    {"rijndael-cbc@lysator.liu.se", SSH_CIPHER_SSH2, 16, 32, 0, SSH_CIPHER_FROM_DEFAULT, "AES-256-CBC"},
    // OpenSSL's counter mode increments the whole 16-byte counter block as a
    // big-endian number, as the SSH counter mode requires.
    {"aes128-ctr", SSH_CIPHER_SSH2, 16, 16, 0, SSH_CIPHER_FROM_DEFAULT, "AES-128-CTR"},
    {"aes192-ctr", SSH_CIPHER_SSH2, 16, 24, 0, SSH_CIPHER_FROM_DEFAULT, "AES-192-CTR"},
    {"aes256-ctr", SSH_CIPHER_SSH2, 16, 32, 0, SSH_CIPHER_FROM_DEFAULT, "AES-256-CTR"},
    {nullptr, SSH_CIPHER_END, 0, 0, 0, SSH_CIPHER_FROM_NULL, nullptr},
};

namespace {

constexpr uint32_t kDesKeyLength = 8;
constexpr uint32_t kDiscardChunk = 512;
constexpr uint32_t kMaxIvLength = EVP_MAX_IV_LENGTH;

// The host's private library context with the legacy provider; null when
// the host has none.
OSSL_LIB_CTX* LegacyLibrary(SSHVars* ctx)
{
    return ctx->host != nullptr ? ctx->host->CryptoLibrary() : nullptr;
}

bool NeedsLegacyLibrary(const SshCipherRow* row)
{
    return row->source == SSH_CIPHER_FROM_LEGACY || row->source == SSH_CIPHER_SSH1_BLOWFISH ||
           row->source == SSH_CIPHER_SSH1_3DES;
}

// The row's OpenSSL cipher, fetched from the provider that holds it; null
// when it is not available.
EvpCipherPtr FetchCipher(SSHVars* ctx, const SshCipherRow* row)
{
    // The default branch serves the legacy rows and both protocol 1 forms; for a form it fetches
    // the OpenSSL cipher underneath, which is enough to tell whether the form can work.
    switch (row->source) {
    case SSH_CIPHER_FROM_NULL:
        return EvpCipherPtr(EVP_CIPHER_fetch(nullptr, "NULL", nullptr));
    case SSH_CIPHER_FROM_DEFAULT:
        return EvpCipherPtr(EVP_CIPHER_fetch(nullptr, row->openssl_name, nullptr));
    default: {
        OSSL_LIB_CTX* library = LegacyLibrary(ctx);
        if (library == nullptr)
            return nullptr;
        return EvpCipherPtr(EVP_CIPHER_fetch(library, row->openssl_name, nullptr));
    }
    }
}

// Only for the two protocol 1 sources: whatever is not Blowfish becomes triple DES. Returns null
// when memory runs out, which InitForm checks.
SshCipherForm* NewForm(SSHVars* ctx, const SshCipherRow* row)
{
    if (row->source == SSH_CIPHER_SSH1_BLOWFISH)
        return new (std::nothrow) Ssh1BlowfishCipher(LegacyLibrary(ctx));
    return new (std::nothrow) Ssh1TripleDesCipher(LegacyLibrary(ctx));
}

// Runs the keyed cipher; false when it fails.
bool RunCipher(CipherState* cc, uint8_t* destination, const uint8_t* source, uint32_t length)
{
    if (cc->form != nullptr)
        return cc->form->Crypt(destination, source, length);
    if (cc->evp == nullptr)
        return false;
    // EVP_Cipher neither pads nor holds back a partial block, so length must already be whole
    // blocks for a block cipher.
    return EVP_Cipher(cc->evp, destination, source, length) > 0;
}

// Throws away the first keystream bytes, which leak key bits in RC4.
void Discard(SSHVars* ctx, CipherState* cc, uint32_t count)
{
    // Enciphering zeros yields the bare keystream, which is why output is wiped below, before
    // fatal can unwind.
    uint8_t input[kDiscardChunk] = {};
    uint8_t output[kDiscardChunk];
    bool failed = false;
    for (uint32_t done = 0; done < count && !failed; done += kDiscardChunk) {
        // The last chunk may be shorter; the table's 1536 bytes take exactly three rounds of 512.
        uint32_t chunk = count - done < kDiscardChunk ? count - done : kDiscardChunk;
        failed = !RunCipher(cc, output, input, chunk);
    }
    OPENSSL_cleanse(output, sizeof output);
    if (failed)
        fatal(ctx, SSH_ERR_PROTOCOL, "evp_crypt: EVP_Cipher failed during discard");
}

void InitForm(SSHVars* ctx, CipherState* cc, const SshCipherRow* row, const uint8_t* key, uint32_t keyLength,
              const uint8_t* iv, int mode)
{
    // The form is stored in the state at once, so cipher_cleanup frees it even if a later step is
    // fatal.
    cc->form = NewForm(ctx, row);
    if (cc->form == nullptr || !cc->form->Open())
        fatal(ctx, SSH_ERR_PROTOCOL, "cipher_init: EVP_CipherInit failed for %s", row->name);
    // This only logs. The form receives the whole key: a 32-byte session key for "3des" logs 16 ->
    // 32.
    if (row->key_length != keyLength)
        debug2(ctx, "cipher_init: set keylen (%d -> %d)", static_cast<int>(row->key_length),
               static_cast<int>(keyLength));
    if (!cc->form->SetKey(key, keyLength, iv, mode == CIPHER_ENCRYPT))
        fatal(ctx, SSH_ERR_PROTOCOL, "cipher_init: EVP_CipherInit: set key failed for %s", row->name);
}

void InitEvp(SSHVars* ctx, CipherState* cc, const SshCipherRow* row, const uint8_t* key, uint32_t keyLength,
             const uint8_t* iv, int mode)
{
    // The fetched cipher is released when this function returns; the context keeps its own
    // reference to it.
    EvpCipherPtr cipher = FetchCipher(ctx, row);
    cc->evp = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || cc->evp == nullptr)
        fatal(ctx, SSH_ERR_PROTOCOL, "cipher_init: EVP_CipherInit failed for %s", row->name);

    // Without an IV the chaining starts from zeros; a cipher without an IV
    // (RC4, "none") is given none.
    static const uint8_t zeroIv[kMaxIvLength] = {};
    const uint8_t* startIv = nullptr;
    if (EVP_CIPHER_get_iv_length(cipher.get()) > 0)
        startIv = iv != nullptr ? iv : zeroIv;
    // The first call sets cipher, IV and direction but no key, because the key length has to be
    // settled before the key is read.
    if (EVP_CipherInit_ex(cc->evp, cipher.get(), nullptr, nullptr, startIv, mode == CIPHER_ENCRYPT ? 1 : 0) != 1)
        fatal(ctx, SSH_ERR_PROTOCOL, "cipher_init: EVP_CipherInit failed for %s", row->name);

    int contextKeyLength = EVP_CIPHER_CTX_get_key_length(cc->evp);
    int givenKeyLength = static_cast<int>(keyLength);
    // RC4 starts at 16 bytes, so "arcfour256" with a 32-byte key is changed to 32 here. AES has
    // fixed lengths and refuses a change, so its callers must pass exactly the row's key length.
    // The null cipher reports 0 and skips this.
    if (contextKeyLength > 0 && contextKeyLength != givenKeyLength) {
        debug2(ctx, "cipher_init: set keylen (%d -> %d)", contextKeyLength, givenKeyLength);
        if (EVP_CIPHER_CTX_set_key_length(cc->evp, givenKeyLength) != 1)
            fatal(ctx, SSH_ERR_PROTOCOL, "cipher_init: set keylen failed (%d -> %d)", contextKeyLength,
                  givenKeyLength);
    }
    // The null cipher, null IV and -1 keep what the first call set, so only the key is added.
    if (EVP_CipherInit_ex(cc->evp, nullptr, nullptr, key, nullptr, -1) != 1)
        fatal(ctx, SSH_ERR_PROTOCOL, "cipher_init: EVP_CipherInit: set key failed for %s", row->name);
}

// Wipes a key copy when it goes out of scope, also when a fatal error unwinds.
class WipedKey {
public:
    WipedKey() = default;
    ~WipedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;

    uint8_t bytes[EVP_MAX_MD_SIZE];
};

}  // namespace

const SshCipherRow* cipher_find_name(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (const SshCipherRow* row = cipher_rows; row->name != nullptr; ++row) {
        if (strcmp(row->name, name) == 0)
            return row;
    }
    return nullptr;
}

// Protocol 2 rows share one number and can't be told apart here; use cipher_find_name for them.
// SSH_CIPHER_END finds nothing, as the loop stops before testing that row.
const SshCipherRow* cipher_find_number(int number)
{
    for (const SshCipherRow* row = cipher_rows; row->name != nullptr; ++row) {
        if (row->number == number)
            return row;
    }
    return nullptr;
}

const char* cipher_name_of(int number)
{
    const SshCipherRow* row = cipher_find_number(number);
    return row != nullptr ? row->name : "<unknown>";
}

uint32_t cipher_block_size(const SshCipherRow* row)
{
    return row->block_size;
}

uint32_t cipher_key_length(const SshCipherRow* row)
{
    return row->key_length;
}

uint32_t cipher_ssh1_mask(int client)
{
    // Bits 3 and 6 give 8 + 64 = 72; with des, bit 2 makes it 76.
    uint32_t mask = (1u << SSH_CIPHER_3DES) | (1u << SSH_CIPHER_BLOWFISH);
    if (client != 0)
        mask |= 1u << SSH_CIPHER_DES;
    return mask;
}

bool cipher_available(SSHVars* ctx, const SshCipherRow* row)
{
    // The terminating row counts as unavailable, like a null row.
    if (row == nullptr || row->name == nullptr)
        return false;
    if (NeedsLegacyLibrary(row) && LegacyLibrary(ctx) == nullptr)
        return false;
    // The fetched cipher is dropped at once; this is a probe and keys nothing.
    return FetchCipher(ctx, row) != nullptr;
}

void cipher_init(SSHVars* ctx, CipherState* cc, const SshCipherRow* row, const uint8_t* key, uint32_t keyLength,
                 const uint8_t* iv, uint32_t ivLength, int mode)
{
    // This must come first: it zeroes the state, so fields set earlier would be lost, and
    // overwriting a keyed state would leak its context or form.
    cipher_cleanup(ctx, cc);
    // A protocol 1 session key is 32 bytes; single DES takes the first 8.
    if (row->number == SSH_CIPHER_DES && keyLength > kDesKeyLength)
        keyLength = kDesKeyLength;
    cc->plaintext = row->number == SSH_CIPHER_NONE ? 1 : 0;
    // Only short keys are refused here; a longer one goes on to the back end. The cut to 8 bytes
    // for single DES has to happen before this.
    if (keyLength < row->key_length)
        fatal(ctx, SSH_ERR_SETTING, "cipher_init: key length %d is insufficient for %s.", static_cast<int>(keyLength),
              row->name);
    // The IV is measured against the block size, so even the RC4 rows, which ignore it, want 8
    // bytes unless it is null.
    if (iv != nullptr && ivLength < row->block_size)
        fatal(ctx, SSH_ERR_SETTING, "cipher_init: iv length %d is insufficient for %s.", static_cast<int>(ivLength),
              row->name);

    cc->row = row;
    if (row->source == SSH_CIPHER_SSH1_BLOWFISH || row->source == SSH_CIPHER_SSH1_3DES)
        InitForm(ctx, cc, row, key, keyLength, iv, mode);
    else
        InitEvp(ctx, cc, row, key, keyLength, iv, mode);
    // Runs for both directions, since each side has to skip the same keystream bytes to stay in
    // step.
    if (row->discard > 0)
        Discard(ctx, cc, row->discard);
}

void cipher_encrypt(SSHVars* ctx, CipherState* cc, uint8_t* destination, const uint8_t* source, uint32_t length)
{
    // An unkeyed state has no row; block size 1 avoids a null read, and RunCipher then fails. With
    // a 16-byte block, length 20 leaves 4 over and is fatal.
    uint32_t blockSize = cc->row != nullptr ? cc->row->block_size : 1;
    if (length % blockSize != 0)
        fatal(ctx, SSH_ERR_PROTOCOL, "cipher_encrypt: bad plaintext length %d", static_cast<int>(length));
    if (length == 0)
        return;
    if (!RunCipher(cc, destination, source, length))
        fatal(ctx, SSH_ERR_PROTOCOL, "evp_crypt: EVP_Cipher failed");
}

void cipher_cleanup(SSHVars* ctx, CipherState* cc)
{
    if (cc->evp != nullptr) {
        // A failed reset is only logged and the context is freed anyway, as this also runs from
        // ScopedCipherState's destructor while a fatal error unwinds.
        if (EVP_CIPHER_CTX_reset(cc->evp) != 1)
            error(ctx, SSH_ERR_PROTOCOL, "cipher_cleanup: EVP_CIPHER_CTX_cleanup failed");
        EVP_CIPHER_CTX_free(cc->evp);
    }
    // Deleting a null form does nothing, and the zeroed state makes a second cleanup harmless.
    delete cc->form;
    *cc = CipherState();
}

// The pass phrase must not be null. MD5 gives 16 bytes, so a row needing more, such as "blowfish"
// with 32, is fatal in cipher_init, while "des" uses the first 8.
void cipher_key_from_passphrase(SSHVars* ctx, CipherState* cc, const SshCipherRow* row, const char* passphrase,
                                int mode)
{
    WipedKey digest;
    unsigned int digestLength = 0;
    if (EVP_Digest(passphrase, strlen(passphrase), digest.bytes, &digestLength, EVP_md5(), nullptr) != 1)
        fatal(ctx, SSH_ERR_CRYPTO, "cipher_key_from_passphrase: MD5 failed");
    cipher_init(ctx, cc, row, digest.bytes, digestLength, nullptr, 0, mode);
}

// The result is OpenSSL's own static object; callers must not free it.
const EVP_MD* sha256_digest_def(SSHVars*)
{
    return EVP_sha256();
}
