/*
 * Runs the protocol 1 key exchange from the host's public-key message to its encrypted success.
 * ssh_kex drives the steps: it reads both keys, has the host key checked, derives the session ID
 * from the moduli and the cookie, and wraps a random session key, masked with that ID, under both
 * keys. The ID must be in ctx->kex before the key number is built, and encryption is switched on
 * only after the wrapped key has been flushed. Failed checks end in fatal, so the helpers have no
 * error result.
 */
#include "ssh/proto1/Ssh1Kex.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/transport/SshCipher.h"
#include "ssh/kex/SshHostKeyCheck.h"
#include "ssh/keys/SshKey.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshRandom.h"
#include "ssh/keys/SshRsa.h"
#include "ssh/SshVars.h"

namespace {

constexpr char kEomSource[] = "sshconnect1";
constexpr int kModulusMinBytes = 64;
constexpr int kModulusMaxBytes = 2048;
constexpr uint32_t kClientProtocolFlags = SSH_PROTOFLAG_SCREEN_NUMBER | SSH_PROTOFLAG_HOST_IN_FWD_OPEN;

// The session key and the cookie are wiped whichever way the exchange ends.
struct WipedBytes {
    uint8_t bytes[kSsh1SessionKeyLength] = {};
    ~WipedBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

BignumPtr NewNumber(SSHVars* ctx)
{
    BignumPtr number(BN_new());
    if (!number)
        fatal(ctx, SSH_ERR_MEMORY, "ssh_kex: BN_new failed");
    return number;
}

// One of the host's two keys from the public-key message: the announced
// size, the exponent and the modulus. what names it in the size warning.
KeyRecord* TakePublicKey(SSHVars* ctx, const char* what)
{
    uint32_t announced = packet_take_int(ctx);
    BignumPtr e = NewNumber(ctx);
    BignumPtr n = NewNumber(ctx);
    packet_take_bignum(ctx, e.get());
    packet_take_bignum(ctx, n.get());
    int actual = BN_num_bits(n.get());
    // A wrong announced size is only logged. The key is built from the numbers received, and the
    // later size checks use key_size_bits, not the announced value.
    if (static_cast<uint32_t>(actual) != announced) {
        log_info(ctx, "Warning: Server lies about size of %s: actual size is %d bits vs. announced %d.", what, actual,
                 static_cast<int>(announced));
        log_info(ctx, "Warning: This may be due to an old implementation of ssh.");
    }
    KeyRsaNumbers numbers{};
    numbers.n = n.get();
    numbers.e = e.get();
    KeyRecord* key = key_new_rsa(ctx, KEY_RSA1, &numbers);
    if (key == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "ssh_kex: bad %s", what);
    return key;
}

// Returns a number that the caller must free; ssh_kex hands it to a BignumPtr at once.
BIGNUM* Modulus(SSHVars* ctx, const KeyRecord* key)
{
    BIGNUM* n = key_get_bignum(key, OSSL_PKEY_PARAM_RSA_N);
    if (n == nullptr)
        fatal(ctx, SSH_ERR_MEMORY, "ssh_kex: BN_new failed");
    return n;
}

// Encrypts the number with both keys, the smaller modulus first; the larger
// must exceed it by the reserved margin.
void EncryptWithBothKeys(SSHVars* ctx, BIGNUM* number, const KeyRecord* serverKey, const KeyRecord* hostKey)
{
    // With a 768-bit server key and a 1024-bit host key, 1024 is at least 768 + 128, so the server
    // key goes first: its result of up to 96 bytes fits the 128-byte host modulus along with the
    // 11 bytes or more that PKCS #1 v1.5 padding takes. Keys of equal size take the second path
    // and fail there, since 1024 < 1024 + 128.
    int serverBits = key_size_bits(serverKey);
    int hostBits = key_size_bits(hostKey);
    if (serverBits < hostBits) {
        if (hostBits < serverBits + SSH_KEY_BITS_RESERVED)
            fatal(ctx, SSH_ERR_PROTOCOL, "respond_to_rsa_challenge: host_key %d < server_key %d + SSH_KEY_BITS_RESERVED %d",
                  hostBits, serverBits, SSH_KEY_BITS_RESERVED);
        rsa_public_encrypt(ctx, number, number, serverKey);
        rsa_public_encrypt(ctx, number, number, hostKey);
        return;
    }
    if (serverBits < hostBits + SSH_KEY_BITS_RESERVED)
        fatal(ctx, SSH_ERR_PROTOCOL, "respond_to_rsa_challenge: server_key %d < host_key %d + SSH_KEY_BITS_RESERVED %d",
              serverBits, hostBits, SSH_KEY_BITS_RESERVED);
    rsa_public_encrypt(ctx, number, number, hostKey);
    rsa_public_encrypt(ctx, number, number, serverKey);
}

// The cipher both sides have: 3DES, the one protocol 1 cipher the client
// chooses. Unset (-1) when the host does not offer it.
int ChooseCipher(SSHVars* ctx, uint32_t serverMask)
{
    SSHOptions& options = ctx->options;
    // Only an unset choice is filled in, and it is stored in the options; a cipher set before is
    // kept and must itself be in the host's mask.
    uint32_t both = serverMask & cipher_ssh1_mask(1);
    if (options.cipher < 0 && (both & (1u << SSH_CIPHER_3DES)) != 0)
        options.cipher = SSH_CIPHER_3DES;
    int cipher = options.cipher;
    // The range test comes first because shifting a 32-bit 1 by a negative count or by more than
    // 31 is undefined.
    if (cipher < 0 || cipher > 31 || (serverMask & (1u << cipher)) == 0)
        fatal(ctx, SSH_ERR_PROTOCOL, "Selected cipher type %.100s not supported by server.", cipher_name_of(cipher));
    debug(ctx, "Encryption type: %.100s", cipher_name_of(cipher));
    return cipher;
}

void MakeSessionKey(SSHVars* ctx, uint8_t* key)
{
    ssh_random_stir(ctx);
    uint32_t word = 0;
    // Each 32-bit random word supplies four bytes, lowest first, so 8 words fill the key:
    // 0x44332211 gives 11 22 33 44.
    for (uint32_t i = 0; i < kSsh1SessionKeyLength; ++i) {
        if (i % 4 == 0)
            word = ssh_random32(ctx);
        key[i] = static_cast<uint8_t>(word & 0xFF);
        word >>= 8;
    }
    word = 0;
}

}  // namespace

void ssh1_session_id_compute(SSHVars* ctx, const BIGNUM* hostModulus, const BIGNUM* serverModulus,
                             const uint8_t cookie[kSsh1CookieLength], uint8_t id[kSsh1SessionIdLength])
{
    int hostBytes = BN_num_bytes(hostModulus);
    int serverBytes = BN_num_bytes(serverModulus);
    // Both lengths are checked before anything is copied, since moduli has room for exactly two
    // numbers of the largest size.
    if (hostBytes < kModulusMinBytes || hostBytes > kModulusMaxBytes)
        fatal(ctx, SSH_ERR_PROTOCOL, "%s: bad host modulus (len %d)", "", hostBytes);
    if (serverBytes < kModulusMinBytes || serverBytes > kModulusMaxBytes)
        fatal(ctx, SSH_ERR_PROTOCOL, "%s: bad server modulus (len %d)", "", serverBytes);
    uint8_t moduli[2 * kModulusMaxBytes];
    BN_bn2bin(hostModulus, moduli);
    // The server modulus starts right behind the host modulus at its actual length, so 128 and 96
    // bytes give 224 hashed bytes with no gap.
    BN_bn2bin(serverModulus, moduli + hostBytes);
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    unsigned int length = 0;
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), moduli, static_cast<size_t>(hostBytes + serverBytes)) != 1 ||
        EVP_DigestUpdate(md.get(), cookie, kSsh1CookieLength) != 1 || EVP_DigestFinal_ex(md.get(), id, &length) != 1 ||
        length != kSsh1SessionIdLength)
        fatal(ctx, SSH_ERR_CRYPTO, "ssh1_session_id_compute: MD5 failed");
}

void ssh1_session_key_number(SSHVars* ctx, BIGNUM* out, const uint8_t key[kSsh1SessionKeyLength],
                             const uint8_t id[kSsh1SessionIdLength])
{
    if (BN_set_word(out, 0) != 1)
        fatal(ctx, SSH_ERR_PROTOCOL, "ssh_kex: BN_set_word failed");
    // Shifts in one byte per round, so key[0] ends up as the most significant. With key[0] = 0x12
    // and id[0] = 0x34 the first byte added is 0x26; bytes 16 to 31 go in unchanged.
    for (uint32_t i = 0; i < kSsh1SessionKeyLength; ++i) {
        if (BN_lshift(out, out, 8) != 1)
            fatal(ctx, SSH_ERR_PROTOCOL, "ssh_kex: BN_lshift failed");
        uint8_t byte = i < kSsh1SessionIdLength ? static_cast<uint8_t>(key[i] ^ id[i]) : key[i];
        if (BN_add_word(out, byte) != 1)
            fatal(ctx, SSH_ERR_PROTOCOL, "ssh_kex: BN_add_word failed");
    }
}

void ssh_kex(SSHVars* ctx)
{
    debug(ctx, "Waiting for server public key.");
    packet_read_required(ctx, SSH_SMSG_PUBLIC_KEY);
    uint8_t cookie[kSsh1CookieLength];
    for (uint8_t& byte : cookie)
        byte = static_cast<uint8_t>(packet_take_char(ctx));
    KeyOwner serverKey(ctx, TakePublicKey(ctx, "server public key"));
    KeyOwner hostKey(ctx, TakePublicKey(ctx, "server host key"));
    packet_set_flags(ctx, packet_take_int(ctx));
    uint32_t cipherMask = packet_take_int(ctx);
    ctx->kex1.supported_authentications = packet_take_int(ctx);
    packet_check_eom(ctx, kEomSource, __LINE__);
    debug(ctx, "Received server public key (%d bits) and host key (%d bits).", key_size_bits(serverKey.get()),
          key_size_bits(hostKey.get()));

    // Must come before the session key is made and encrypted, so that no secret is wrapped for a
    // host whose key was refused.
    if (verify_host_key(ctx, hostKey.get()) == -1)
        fatal(ctx, SSH_ERR_HOST_KEY, "%s", kHostKeyVerificationFailed);

    {
        BignumPtr hostModulus(Modulus(ctx, hostKey.get()));
        BignumPtr serverModulus(Modulus(ctx, serverKey.get()));
        ssh1_session_id_compute(ctx, hostModulus.get(), serverModulus.get(), cookie, ctx->kex.session_id);
        ctx->kex.session_id_length = kSsh1SessionIdLength;
    }

    WipedBytes sessionKey;
    MakeSessionKey(ctx, sessionKey.bytes);
    BignumPtr number = NewNumber(ctx);
    // The number carries the session key, so OpenSSL is asked for its constant-time paths where it
    // honours the flag.
    BN_set_flags(number.get(), BN_FLG_CONSTTIME);
    ssh1_session_key_number(ctx, number.get(), sessionKey.bytes, ctx->kex.session_id);
    EncryptWithBothKeys(ctx, number.get(), serverKey.get(), hostKey.get());
    serverKey.reset(nullptr);
    hostKey.reset(nullptr);

    int cipher = ChooseCipher(ctx, cipherMask);
    packet_start(ctx, SSH_CMSG_SESSION_KEY);
    packet_add_char(ctx, cipher);
    // The cookie goes back unchanged, so that the host can match this reply to its own message.
    for (uint8_t byte : cookie)
        packet_add_char(ctx, byte);
    packet_add_bignum(ctx, number.get());
    packet_add_int(ctx, kClientProtocolFlags);
    packet_send(ctx);
    number.reset();
    // Drains the output before the cipher is set: the host learns the session key from this
    // message, so it cannot be enciphered under that key.
    packet_flush_all(ctx);
    debug(ctx, "Sent encrypted session key.");

    packet_set_encryption_key(ctx, sessionKey.bytes, kSsh1SessionKeyLength, cipher);
    // Wiped before the wait for the host instead of at the end of the scope; the destructor still
    // covers the paths that leave earlier.
    OPENSSL_cleanse(sessionKey.bytes, sizeof sessionKey.bytes);
    packet_read_required(ctx, SSH_SMSG_SUCCESS);
    debug(ctx, "Received encrypted confirmation.");
    // Only a host that holds the keys could read the session key and answer
    // under it: a first-seen host key is saved now.
    host_key_proven(ctx);
}
