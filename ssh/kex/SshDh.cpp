/*
 * Builds Diffie-Hellman groups, makes the client's key pair in them and computes the shared secret
 * with OpenSSL big numbers. A caller creates a group, lets dh_gen_key fill in the pair, passes the
 * peer's public value through dh_check_public and then calls dh_compute_secret, which needs the
 * private value left in the group and does not check the peer's value itself. Key making and
 * secret share one modular exponentiation. Failed allocations and calculations there are fatal,
 * while a bad public value only gives 0.
 */
#include "ssh/kex/SshDh.h"

#include <new>

#include <openssl/err.h>

#include "ssh/SshLog.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/SshVars.h"

// The pieces join into 256 hexadecimal digits of 4 bits each, which makes 1024 bits.
const char kDhGroup1Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";

// Ten rows of 48 digits and one of 32 make 512 digits, or 2048 bits.
const char kDhGroup14Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

const char kDhGenerator[] = "2";

namespace {

// Past this many bits a doubled need would overflow an int.
constexpr int kMaxNeedBits = 1073741823;
// A key pair whose public value fails the check is made again, this often at most.
constexpr int kMaxKeyTries = 10;

// The number of set bits at positions 0 to the value's bit length.
int SetBits(const BIGNUM* value)
{
    int count = 0;
    int bits = BN_num_bits(value);
    // The loop runs one position past the top bit, where BN_is_bit_set simply gives 0. The value 5
    // (binary 101) has 3 bits, so positions 0 to 3 are looked at and the count is 2.
    for (int i = 0; i <= bits; ++i)
        if (BN_is_bit_set(value, i))
            ++count;
    return count;
}

// base ^ exponent mod p in constant time; false when OpenSSL fails.
bool ModExp(BIGNUM* result, const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* p)
{
    // The exponent is a private value, hence the constant-time function, which needs an odd
    // modulus and fails on an even one. Errors are cleared because OpenSSL keeps them in a queue
    // per thread, where later calls would find them.
    BnCtxPtr context(BN_CTX_new());
    bool done = context && BN_mod_exp_mont_consttime(result, base, exponent, p, context.get(), nullptr) == 1;
    if (!done)
        ERR_clear_error();
    return done;
}

}  // namespace

void dh_free(DhGroup* dh)
{
    if (dh == nullptr)
        return;
    // BN_clear_free accepts null, so a group that was only partly filled can be freed too.
    BN_clear_free(dh->p);
    BN_clear_free(dh->g);
    BN_clear_free(dh->priv_key);
    BN_clear_free(dh->pub_key);
    delete dh;
}

DhGroupPtr dh_new_group_asc(SSHVars* ctx, const char* generatorHex, const char* modulusHex)
{
    // The parentheses zero all four pointers. BN_hex2bn allocates a number only when the pointer
    // it gets is null, so this matters for the two calls below.
    DhGroupPtr dh(new (std::nothrow) DhGroup());
    if (!dh)
        fatal(ctx, SSH_ERR_CRYPTO, "dh_new_group_asc: DH_new");
    if (BN_hex2bn(&dh->p, modulusHex) == 0)
        fatal(ctx, SSH_ERR_CRYPTO, "BN_hex2bn p");
    if (BN_hex2bn(&dh->g, generatorHex) == 0)
        fatal(ctx, SSH_ERR_CRYPTO, "BN_hex2bn g");
    return dh;
}

DhGroupPtr dh_new_group(SSHVars* ctx, BIGNUM* generator, BIGNUM* modulus)
{
    // Both numbers get owners before anything can fail, so they are freed if the allocation of the
    // group ends in fatal.
    BignumPtr g(generator);
    BignumPtr p(modulus);
    DhGroupPtr dh(new (std::nothrow) DhGroup());
    if (!dh)
        fatal(ctx, SSH_ERR_CRYPTO, "dh_new_group: DH_new");
    dh->g = g.release();
    dh->p = p.release();
    return dh;
}

DhGroupPtr dh_group1_create(SSHVars* ctx)
{
    return dh_new_group_asc(ctx, kDhGenerator, kDhGroup1Prime);
}

DhGroupPtr dh_group14_create(SSHVars* ctx)
{
    return dh_new_group_asc(ctx, kDhGenerator, kDhGroup14Prime);
}

void dh_gen_key(SSHVars* ctx, DhGroup* dh, int need)
{
    if (dh->p == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "dh_gen_key: dh->p == NULL");
    int primeBits = BN_num_bits(dh->p);
    // The doubling is done in 64 bits, and the limit on need keeps the int product for BN_rand in
    // range. A need of 128 asks for 256 bits and passes with a 1024-bit prime; a need of 512 asks
    // for 1024 and is fatal.
    long long twice = 2LL * need;
    if (need > kMaxNeedBits || twice >= primeBits)
        fatal(ctx, SSH_ERR_CRYPTO, "dh_gen_key: group too small: %d (2*need %lld)", primeBits, twice);
    for (int tries = 0;; ++tries) {
        // The private value of a rejected try is wiped before a new one is made; the public number
        // is reused and overwritten.
        BN_clear_free(dh->priv_key);
        dh->priv_key = BN_new();
        if (dh->priv_key == nullptr)
            fatal(ctx, SSH_ERR_CRYPTO, "dh_gen_key: BN_new failed");
        if (BN_rand(dh->priv_key, 2 * need, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
            fatal(ctx, SSH_ERR_CRYPTO, "dh_gen_key: BN_rand failed");
        if (dh->pub_key == nullptr)
            dh->pub_key = BN_new();
        if (dh->pub_key == nullptr || !ModExp(dh->pub_key, dh->g, dh->priv_key, dh->p))
            fatal(ctx, SSH_ERR_CRYPTO, "DH_generate_key");
        debug2(ctx, "dh_gen_key: priv key bits set: %d/%d", SetBits(dh->priv_key), BN_num_bits(dh->priv_key));
        // Tries 0 to 10 can succeed, which makes eleven; a twelfth pair is made but given up
        // before its check.
        if (tries > kMaxKeyTries)
            fatal(ctx, SSH_ERR_CRYPTO, "dh_gen_key: too many bad keys: giving up");
        if (dh_check_public(ctx, dh, dh->pub_key) != 0)
            return;
    }
}

// Accepts values from 2 to p-2 that have more than one bit set. With p = 23 the limit is 22, so 1
// and 22 fail, 4 fails as a single bit, and 6 passes with two.
int dh_check_public(SSHVars* ctx, const DhGroup* dh, const BIGNUM* value)
{
    if (BN_is_negative(value)) {
        log_info(ctx, "invalid public DH value: negativ");
        return 0;
    }
    if (BN_cmp(value, BN_value_one()) <= 0) {
        log_info(ctx, "invalid public DH value: <= 1");
        return 0;
    }
    // A scratch number that cannot be made rejects the value: it cannot be checked.
    BignumPtr limit(BN_new());
    if (!limit || BN_sub(limit.get(), dh->p, BN_value_one()) != 1) {
        error(ctx, 0, "dh_check_public: BN_new failed");
        return 0;
    }
    if (BN_cmp(value, limit.get()) >= 0) {
        log_info(ctx, "invalid public DH value: >= p-1");
        return 0;
    }
    int count = SetBits(value);
    int primeBits = BN_num_bits(dh->p);
    debug2(ctx, "bits set: %d/%d", count, primeBits);
    if (count > 1)
        return 1;
    log_info(ctx, "invalid public DH value (%d/%d)", count, primeBits);
    return 0;
}

int dh_bits_for_strength(int bits)
{
    // The bounds are inclusive: 128 gives 1024, 129 to 192 give 2048, and anything above gives
    // 4096.
    if (bits <= 128)
        return 1024;
    if (bits <= 192)
        return 2048;
    return 4096;
}

BIGNUM* dh_compute_secret(SSHVars* ctx, const DhGroup* dh, const BIGNUM* peer, const char* caller)
{
    BignumPtr secret(BN_new());
    if (!secret)
        fatal(ctx, SSH_ERR_CRYPTO, "%s: BN_new failed", caller);
    // Without a key pair from dh_gen_key there is no private value and the call is fatal. The
    // peer's value must have passed dh_check_public before, as kex_dh_input_reply arranges.
    if (dh->priv_key == nullptr || !ModExp(secret.get(), peer, dh->priv_key, dh->p))
        fatal(ctx, SSH_ERR_CRYPTO, "DH_compute_key: failed");
    return secret.release();
}
