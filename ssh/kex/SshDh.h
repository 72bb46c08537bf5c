#pragma once
#include <memory>

#include <openssl/bn.h>

struct SSHVars;

// One Diffie-Hellman group with the client's key pair, made per exchange and
// freed once the shared secret is known. Every number is cleared when freed.
struct DhGroup {
    BIGNUM* p;
    BIGNUM* g;
    BIGNUM* priv_key;
    BIGNUM* pub_key;
};

// Group-exchange limits of the prime's size in bits.
constexpr int kDhGexMinBits = 1024;
constexpr int kDhGexMaxBits = 8192;

// The 1024-bit MODP group of RFC 2409 (Oakley group 2) and the 2048-bit MODP
// group 14 of RFC 3526, as hexadecimal text; both use the generator "2".
extern const char kDhGroup1Prime[];
extern const char kDhGroup14Prime[];
extern const char kDhGenerator[];

void dh_free(DhGroup* dh);

struct DhGroupFree {
    void operator()(DhGroup* dh) const { dh_free(dh); }
};
// An owned group, so that a fatal error unwinding through its user frees it.
using DhGroupPtr = std::unique_ptr<DhGroup, DhGroupFree>;

// A group from hexadecimal texts; a failure is fatal 109.
DhGroupPtr dh_new_group_asc(SSHVars* ctx, const char* generatorHex, const char* modulusHex);
// A group of the two numbers, which it takes over also when it fails (fatal 109).
DhGroupPtr dh_new_group(SSHVars* ctx, BIGNUM* generator, BIGNUM* modulus);
DhGroupPtr dh_group1_create(SSHVars* ctx);
DhGroupPtr dh_group14_create(SSHVars* ctx);

// Makes the client's key pair with a private value of 2 x need random bits,
// trying again while the public value fails dh_check_public (fatal 109 after
// eleven tries, or when the group is too small for need).
void dh_gen_key(SSHVars* ctx, DhGroup* dh, int need);

// 1 when the peer's public value is usable in the group, 0 when not (each
// rejection is logged at info).
int dh_check_public(SSHVars* ctx, const DhGroup* dh, const BIGNUM* value);

// The group size to ask a host for, from the key strength in bits.
int dh_bits_for_strength(int bits);

// The shared secret peer ^ private mod p as a new number (free with
// BN_clear_free); caller names the method in the failure texts.
BIGNUM* dh_compute_secret(SSHVars* ctx, const DhGroup* dh, const BIGNUM* peer, const char* caller);
