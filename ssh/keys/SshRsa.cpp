/*
 * Runs RSA with PKCS #1 v1.5 padding on big numbers through OpenSSL's EVP interface, and derives
 * the CRT exponents of a private key. Encryption and decryption share RunPadded, which turns the
 * number into bytes and hands back a length, 0 meaning failure; the callers turn the bytes back
 * into a number. A failed encryption is fatal, while a refused decryption returns -1 and leaves
 * the decision to the caller.
 */
#include "ssh/keys/SshRsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "runtime/WipedBuffer.h"
#include "ssh/keys/SshKey.h"
#include "ssh/SshLog.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/SshScoped.h"

namespace {

// Runs the key's PKCS #1 v1.5 encryption or decryption over the number's
// big-endian bytes into output (as long as the modulus); the length made,
// or 0 when OpenSSL refuses.
size_t RunPadded(SSHVars* ctx, const KeyRecord* key, const BIGNUM* in, bool encrypt, CWipedBuffer* output)
{
    size_t inLength = static_cast<size_t>(BN_num_bytes(in));
    CWipedBuffer input;
    AllocateWipedBuffer(ctx, &input, inLength);
    AllocateWipedBuffer(ctx, output, static_cast<size_t>(key_size_bits(key) + 7) / 8);
    BN_bn2bin(in, input.Data());
    if (key == nullptr || key->pkey == nullptr)
        return 0;
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key->pkey, nullptr));
    if (!context)
        return 0;
    int started = encrypt ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get());
    if (started <= 0 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
        return 0;
    size_t outLength = output->Capacity();
    int done = encrypt ? EVP_PKEY_encrypt(context.get(), output->Data(), &outLength, input.Data(), inLength)
                       : EVP_PKEY_decrypt(context.get(), output->Data(), &outLength, input.Data(), inLength);
    return done > 0 ? outLength : 0;
}

}  // namespace

void rsa_public_encrypt(SSHVars* ctx, BIGNUM* out, const BIGNUM* in, const KeyRecord* key)
{
    // An exponent of 1 has one bit and would leave the padded number unchanged; 3, with two bits,
    // is the smallest that passes.
    BignumPtr exponent(key_get_bignum(key, OSSL_PKEY_PARAM_RSA_E));
    if (!exponent || BN_num_bits(exponent.get()) < 2 || !BN_is_odd(exponent.get()))
        fatal(ctx, SSH_ERR_CRYPTO, "rsa_public_encrypt() exponent too small or not odd");
    CWipedBuffer output;
    size_t length = RunPadded(ctx, key, in, true, &output);
    if (length == 0) {
        ERR_clear_error();
        fatal(ctx, SSH_ERR_CRYPTO, "rsa_public_encrypt() failed");
    }
    // out may be the same number as in, as it is in the key exchange, because RunPadded has
    // already copied in to its own buffer.
    if (BN_bin2bn(output.Data(), static_cast<int>(length), out) == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "rsa_public_encrypt: BN_bin2bn failed");
}

int rsa_private_decrypt(SSHVars* ctx, BIGNUM* out, const BIGNUM* in, const KeyRecord* key)
{
    CWipedBuffer output;
    size_t length = RunPadded(ctx, key, in, false, &output);
    if (length == 0) {
        ERR_clear_error();
        error(ctx, SSH_ERR_CRYPTO, "rsa_private_decrypt() failed");
        return -1;
    }
    if (BN_bin2bn(output.Data(), static_cast<int>(length), out) == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "rsa_private_decrypt: BN_bin2bn failed");
    // Counts the bytes of the decrypted message, leading zeros included: 00 05 gives 2, although
    // out then needs only one byte.
    return static_cast<int>(length);
}

void rsa_generate_additional_parameters(SSHVars* ctx, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                                        BIGNUM* dmp1, BIGNUM* dmq1)
{
    BignumPtr scratch(BN_new());
    if (!scratch)
        fatal(ctx, SSH_ERR_CRYPTO, "rsa_generate_additional_parameters: BN_new failed");
    BnCtxPtr bnContext(BN_CTX_new());
    if (!bnContext)
        fatal(ctx, SSH_ERR_CRYPTO, "rsa_generate_additional_parameters: BN_CTX_new failed");
    BN_set_flags(scratch.get(), BN_FLG_CONSTTIME);
    // With p = 11, q = 7 and d = 43, scratch is first 6 and dmq1 = 1, then scratch is 10 and dmp1
    // = 3. d and p are still read after dmq1 is written, so dmq1 must be a separate number.
    if (BN_sub(scratch.get(), q, BN_value_one()) == 0 || BN_mod(dmq1, d, scratch.get(), bnContext.get()) == 0 ||
        BN_sub(scratch.get(), p, BN_value_one()) == 0 || BN_mod(dmp1, d, scratch.get(), bnContext.get()) == 0)
        fatal(ctx, SSH_ERR_CRYPTO, "rsa_generate_additional_parameters: BN_sub/mod failed");
}
