#pragma once
#include <cstddef>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

// OpenSSL objects of the SSH client's key code, owned through their free
// functions, so that a fatal error unwinding through a caller frees them.
// Numbers are cleared when freed: they may be private key parts. The
// namespace keeps these names apart from the proxy's own owners.
namespace ssh_ossl {

struct BignumClearFree {
    void operator()(BIGNUM* value) const { BN_clear_free(value); }
};
struct BnCtxFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct DsaSigFree {
    void operator()(DSA_SIG* signature) const { DSA_SIG_free(signature); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
// Parameter arrays may carry private numbers: every value is wiped first.
struct ParamClearFree {
    void operator()(OSSL_PARAM* params) const;
};

using BignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using DsaSigPtr = std::unique_ptr<DSA_SIG, DsaSigFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamClearFree>;

}  // namespace ssh_ossl

// The text of the oldest OpenSSL error of this thread, written into text;
// the thread's error queue is empty afterwards, so that no older failure is
// blamed for a later one.
const char* ssh_openssl_error(char* text, size_t size);
