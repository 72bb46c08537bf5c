#include "ssh/keys/SshKeyLoad.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "ssh/SshAlloc.h"
#include "ssh/transport/SshBuffer.h"
#include "ssh/transport/SshCipher.h"
#include "ssh/keys/SshKey.h"
#include "ssh/keys/SshKeyFormat.h"
#include "ssh/SshLog.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/keys/SshPuttyKey.h"
#include "ssh/SshScoped.h"

namespace {

constexpr size_t kErrorTextSize = 256;
constexpr uint32_t kRsa1MaxFileLength = 1048576;

// The protocol 1 header line; the file has a 0 byte after it.
constexpr char kRsa1Header[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";
constexpr uint32_t kRsa1HeaderLength = sizeof kRsa1Header - 1;

const char* PassphraseOrEmpty(const char* passphrase)
{
    return passphrase != nullptr ? passphrase : "";
}

// OpenSSL's pass-phrase callback: hands over the given pass phrase and
// nothing else; without one it refuses, so OpenSSL never asks the terminal.
int GivenPassphrase(char* buffer, int size, int, void* given)
{
    if (given == nullptr || size <= 0)
        return -1;
    size_t length = strlen(static_cast<const char*>(given));
    if (length > static_cast<size_t>(size))
        length = static_cast<size_t>(size);
    memcpy(buffer, given, length);
    return static_cast<int>(length);
}

// True when the text's first PEM block is a traditional RSA or DSA private
// key; the BIO is rewound. OpenSSL itself would skip a begin line it cannot
// read and take the next block, which could be an enciphered PKCS #8 key
// whose key derivation runs for as many rounds as the text asks.
bool FirstBlockIsTraditionalKey(BIO* bio)
{
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    bool traditional = false;
    if (PEM_read_bio_ex(bio, &name, &header, &data, &length, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1) {
        traditional = strcmp(name, "RSA PRIVATE KEY") == 0 || strcmp(name, "DSA PRIVATE KEY") == 0;
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_secure_clear_free(data, static_cast<size_t>(length));
    }
    return BIO_reset(bio) == 1 && traditional;
}

// Deciphers the rest of a protocol 1 key file into plain.
void DecipherRsa1Rest(SSHVars* ctx, const SshCipherRow* row, const char* passphrase, SshBuffer* file,
                      SshBuffer* plain)
{
    uint32_t length = buffer_len(file);
    uint8_t* destination = static_cast<uint8_t*>(buffer_append_space(ctx, plain, length));
    ScopedCipherState cipher(ctx);
    cipher_key_from_passphrase(ctx, cipher.get(), row, passphrase, CIPHER_DECRYPT);
    cipher_encrypt(ctx, cipher.get(), destination, buffer_data(file), length);
}

// Reads the enciphered part: the check bytes, then d, iqmp, q and p; the key
// made of them with the public numbers, or null.
KeyRecord* ReadRsa1PrivatePart(SSHVars* ctx, SshBuffer* plain, const char* passphrase, const BIGNUM* n,
                               const BIGNUM* e)
{
    int check1 = buffer_get_char(ctx, plain);
    int check2 = buffer_get_char(ctx, plain);
    if (check1 != buffer_get_char(ctx, plain) || check2 != buffer_get_char(ctx, plain)) {
        if (passphrase[0] != '\0')
            debug(ctx, "Bad passphrase supplied for key file.");
        return nullptr;
    }
    BignumPtr numbers[4];  // d, iqmp, q, p
    for (BignumPtr& number : numbers) {
        number.reset(BN_new());
        if (!number)
            fatal(ctx, SSH_ERR_MEMORY, "key_new_private: BN_new failed");
        buffer_get_bignum(ctx, plain, number.get());
    }
    KeyRsaNumbers rsa = {};
    rsa.n = n;
    rsa.e = e;
    rsa.d = numbers[0].get();
    rsa.iqmp = numbers[1].get();
    rsa.q = numbers[2].get();
    rsa.p = numbers[3].get();
    return key_new_rsa(ctx, KEY_RSA1, &rsa);
}

}  // namespace

KeyRecord* key_load_user_private(SSHVars* ctx, const uint8_t* text, uint32_t length, const char* passphrase,
                                 char** comment)
{
    switch (key_text_kind(text, length)) {
    case SSH_KEY_TEXT_RSA1:
        debug(ctx, "User supplied key is SSH1 private key format");
        return key_load_private_rsa1(ctx, text, length, passphrase, comment);
    case SSH_KEY_TEXT_PUTTY:
        debug(ctx, "User supplied key is PuTTY format");
        return LoadPuttyPrivateKey(ctx, text, length, passphrase, comment);
    case SSH_KEY_TEXT_PEM_DSA:
        debug(ctx, "User supplied key is PEM SSH2 DSA format");
        return key_load_private_pem(ctx, text, length, KEY_DSA, passphrase, comment);
    case SSH_KEY_TEXT_PEM_RSA:
        debug(ctx, "User supplied key is PEM SSH2 RSA format");
        return key_load_private_pem(ctx, text, length, KEY_RSA, passphrase, comment);
    default:
        return nullptr;
    }
}

KeyRecord* key_load_private_rsa1(SSHVars* ctx, const uint8_t* text, uint32_t length, const char* passphrase,
                                 char** comment)
{
    if (text == nullptr) {
        error(ctx, SSH_ERR_AUTH, "key file is not valid");
        return nullptr;
    }
    if (length > kRsa1MaxFileLength) {
        error(ctx, SSH_ERR_AUTH, "key file too large");
        return nullptr;
    }
    // The header line and its 0 byte.
    if (length < kRsa1HeaderLength + 1 || memcmp(text, kRsa1Header, kRsa1HeaderLength + 1) != 0) {
        debug3(ctx, "Not a RSA1 key file.");
        return nullptr;
    }
    passphrase = PassphraseOrEmpty(passphrase);
    ScopedSshBuffer file(ctx);
    buffer_add(ctx, file.get(), text, length);
    buffer_consume(ctx, file.get(), kRsa1HeaderLength + 1);

    int cipherNumber = buffer_get_char(ctx, file.get());
    buffer_get_int(ctx, file.get());  // reserved
    buffer_get_int(ctx, file.get());  // bits, which the numbers tell anyway
    BignumPtr n(BN_new());
    BignumPtr e(BN_new());
    if (!n || !e)
        fatal(ctx, SSH_ERR_MEMORY, "key_new: BN_new failed");
    buffer_get_bignum(ctx, file.get(), n.get());
    buffer_get_bignum(ctx, file.get(), e.get());
    ScopedTrackedBlock keyComment(ctx, buffer_get_string(ctx, file.get(), nullptr));

    const SshCipherRow* row = cipher_find_number(cipherNumber);
    if (row == nullptr) {
        debug(ctx, "Unsupported cipher %d used in key file.", cipherNumber);
        return nullptr;
    }
    ScopedSshBuffer plain(ctx);
    DecipherRsa1Rest(ctx, row, passphrase, file.get(), plain.get());
    KeyRecord* key = ReadRsa1PrivatePart(ctx, plain.get(), passphrase, n.get(), e.get());
    if (key != nullptr && comment != nullptr)
        *comment = static_cast<char*>(keyComment.release());
    return key;
}

KeyRecord* key_load_private_pem(SSHVars* ctx, const uint8_t* text, uint32_t length, int type,
                                const char* passphrase, char** comment)
{
    BioPtr bio(length <= INT_MAX ? BIO_new_mem_buf(text, static_cast<int>(length)) : nullptr);
    if (!bio) {
        debug(ctx, "key_load_private_pem: BIO_new_mem_buf failed");
        return nullptr;
    }
    EvpPkeyPtr pkey;
    if (FirstBlockIsTraditionalKey(bio.get()))
        pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, GivenPassphrase,
                                           const_cast<char*>(PassphraseOrEmpty(passphrase))));
    if (!pkey) {
        char text[kErrorTextSize];
        debug(ctx, "PEM_read_bio_PrivateKey failed");
        debug(ctx, "OpenSSL error: %s", ssh_openssl_error(text, sizeof text));
        return nullptr;
    }
    int savedType = EVP_PKEY_get_base_id(pkey.get());
    KeyOwner key(ctx, nullptr);
    const char* keyComment = nullptr;
    if (savedType == EVP_PKEY_RSA && (type == KEY_RSA || type == KEY_UNSPEC)) {
        key.reset(key_new(ctx, KEY_RSA));
        keyComment = "rsa w/o comment";
    } else if (savedType == EVP_PKEY_DSA && (type == KEY_DSA || type == KEY_UNSPEC)) {
        key.reset(key_new(ctx, KEY_DSA));
        keyComment = "dsa w/o comment";
    } else {
        debug(ctx, "PEM_read_bio_PrivateKey: mismatch or unknown EVP_PKEY save_type %d", savedType);
    }
    if (key.get() != nullptr) {
        key.get()->pkey = pkey.release();
        if (comment != nullptr)
            *comment = xstrdup(ctx, keyComment);
    }
    debug(ctx, "read PEM private key done: type %s", key.get() != nullptr ? key_kind_name(key.get()) : "<unknown>");
    return key.release();
}
