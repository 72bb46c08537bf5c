#pragma once
#include <cstdint>

#include <openssl/types.h>

struct SSHVars;
class SshCipherForm;

// Protocol 1 cipher numbers of the table's rows; protocol 2 rows carry
// SSH_CIPHER_SSH2 and the terminating row SSH_CIPHER_END.
enum SshCipherNumber {
    SSH_CIPHER_NONE = 0,
    SSH_CIPHER_DES = 2,
    SSH_CIPHER_3DES = 3,
    SSH_CIPHER_BLOWFISH = 6,
    SSH_CIPHER_END = -2,
    SSH_CIPHER_SSH2 = -3,
};

// Directions of cipher_init.
enum SshCipherMode {
    CIPHER_DECRYPT = 0,
    CIPHER_ENCRYPT = 1,
};

// Where a row's cipher comes from.
enum SshCipherSource {
    SSH_CIPHER_FROM_NULL,     // OpenSSL's null cipher ("none")
    SSH_CIPHER_FROM_DEFAULT,  // OpenSSL's default provider, fetched by name
    SSH_CIPHER_FROM_LEGACY,   // the legacy provider of the host's private library context
    SSH_CIPHER_SSH1_BLOWFISH, // own form: byte-swapped Blowfish-CBC
    SSH_CIPHER_SSH1_3DES,     // own form: three single-DES CBC stages
};

// One row of cipher_rows. The RC4 rows carry block size 8 although RC4 is a
// stream cipher: the packet layer pads and counts re-key limits by it.
struct SshCipherRow {
    const char* name;
    int32_t number;
    uint32_t block_size;
    uint32_t key_length;
    uint32_t discard;  // keystream bytes thrown away after keying
    SshCipherSource source;
    const char* openssl_name;  // the OpenSSL cipher, or the one the own form runs over
};

// The ciphers in the order they are searched, ended by a row without a name
// (number SSH_CIPHER_END).
extern const SshCipherRow cipher_rows[];

// One keyed cipher: a transport direction or one key-file decryption. All
// zero until cipher_init, and again after cipher_cleanup; exactly one of the
// OpenSSL context and the own form is set while keyed.
struct CipherState {
    uint32_t plaintext;  // 1 for "none"
    EVP_CIPHER_CTX* evp;
    SshCipherForm* form;
    const SshCipherRow* row;
};

// The first row with exactly that name; null when none.
const SshCipherRow* cipher_find_name(const char* name);
// The first row with that protocol 1 number; null when none.
const SshCipherRow* cipher_find_number(int number);
// That row's name, or "<unknown>".
const char* cipher_name_of(int number);

uint32_t cipher_block_size(const SshCipherRow* row);
uint32_t cipher_key_length(const SshCipherRow* row);

// The protocol 1 ciphers this side supports as a bit mask by cipher number:
// 3des and blowfish, and des too when client is non-zero.
uint32_t cipher_ssh1_mask(int client);

// True when the session can key the row; the legacy ciphers (and the own
// forms over them) need the host's private library context, and the key
// exchange leaves the others out of its proposal.
bool cipher_available(SSHVars* ctx, const SshCipherRow* row);

// Keys the cipher for mode (CIPHER_ENCRYPT or CIPHER_DECRYPT). A key or IV
// shorter than the row needs is fatal 106; an OpenSSL failure fatal 107. A
// null IV means all zeros. A state keyed before is cleaned up first.
void cipher_init(SSHVars* ctx, CipherState* cc, const SshCipherRow* row, const uint8_t* key, uint32_t keyLength,
                 const uint8_t* iv, uint32_t ivLength, int mode);

// Runs the cipher over length bytes (whole blocks; anything else is fatal
// 107) from source to destination, which may be the same buffer.
void cipher_encrypt(SSHVars* ctx, CipherState* cc, uint8_t* destination, const uint8_t* source, uint32_t length);

// Releases what cipher_init made; the state is all zero again.
void cipher_cleanup(SSHVars* ctx, CipherState* cc);

// Keys the cipher with the MD5 digest of the pass phrase (its bytes up to
// the NUL), without an IV, as protocol 1 key files are enciphered.
void cipher_key_from_passphrase(SSHVars* ctx, CipherState* cc, const SshCipherRow* row, const char* passphrase,
                                int mode);

// A cipher state cleaned up when the scope ends, also when a fatal error
// unwinds through it (key-file decryption).
class ScopedCipherState {
public:
    explicit ScopedCipherState(SSHVars* ctx) : m_ctx(ctx), m_state() {}
    ~ScopedCipherState() { cipher_cleanup(m_ctx, &m_state); }
    ScopedCipherState(const ScopedCipherState&) = delete;
    ScopedCipherState& operator=(const ScopedCipherState&) = delete;

    CipherState* get() { return &m_state; }

private:
    SSHVars* m_ctx;
    CipherState m_state;
};

// OpenSSL's SHA-256, the digest of "diffie-hellman-group-exchange-sha256".
const EVP_MD* sha256_digest_def(SSHVars* ctx);
