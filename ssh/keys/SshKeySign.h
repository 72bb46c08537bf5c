#pragma once
#include <cstdint>

struct SSHVars;
struct KeyRecord;

// Signs the data with the key ("ssh-rsa" or "ssh-dss" form): 0 with the
// signature blob in *signature (tracked, free with xfree; either output may
// be null), or -1 after an error 109.
int key_sign(SSHVars* ctx, const KeyRecord* key, uint8_t** signature, uint32_t* signatureLength, const uint8_t* data,
             uint32_t dataLength);

// Verifies a signature blob over the data: 1 correct, 0 incorrect, -1 error.
// A signature blob cut short ends the session (108).
int key_verify(SSHVars* ctx, const KeyRecord* key, const uint8_t* signature, uint32_t signatureLength,
               const uint8_t* data, uint32_t dataLength);

// The two signature algorithms behind key_sign and key_verify. RSA signs the
// SHA-1 digest (MD5 under SSH_BUG_RSA_MD5) with PKCS #1 v1.5 padding; DSA
// signs the SHA-1 digest as 20-byte r and s (bare under SSH_BUG_DSS_RAWSIG).
int ssh_rsa_sign(SSHVars* ctx, const KeyRecord* key, uint8_t** signature, uint32_t* signatureLength,
                 const uint8_t* data, uint32_t dataLength);
int ssh_rsa_verify(SSHVars* ctx, const KeyRecord* key, const uint8_t* signature, uint32_t signatureLength,
                   const uint8_t* data, uint32_t dataLength);
int ssh_dss_sign(SSHVars* ctx, const KeyRecord* key, uint8_t** signature, uint32_t* signatureLength,
                 const uint8_t* data, uint32_t dataLength);
int ssh_dss_verify(SSHVars* ctx, const KeyRecord* key, const uint8_t* signature, uint32_t signatureLength,
                   const uint8_t* data, uint32_t dataLength);

// Recovers the PKCS #1 DigestInfo from an RSA signature of the key's modulus
// length and compares it with the expected digest (identified by its NID,
// SHA-1 or MD5): 1 when it matches, else 0.
int check_rsa_digestinfo(SSHVars* ctx, int digestNid, const uint8_t* digest, uint32_t digestLength,
                         const uint8_t* signature, uint32_t signatureLength, const KeyRecord* key);

// The smallest RSA modulus whose signatures are verified.
constexpr int kSshRsaMinimumModulusBits = 768;
