#pragma once
#include <cstdint>

struct SSHVars;

// Bug flags of compat_flags: the protocol variants that a host's software
// expects, found from its version text by compat_lookup_version.
enum SshCompatFlag : uint32_t {
    SSH_BUG_DSS_RAWSIG = 0x1,
    SSH_BUG_PK_SERVICENAME = 0x2,
    SSH_BUG_HMAC_KEY16 = 0x4,
    SSH_BUG_PK_RAWSESSIONID = 0x10,
    SSH_BUG_PK_NOALGNAME = 0x20,
    SSH_BUG_PKOK = 0x200,
    SSH_BUG_PASSWD_NOPAD = 0x400,
    SSH_BUG_NO_AES = 0x1000,
    SSH_BUG_RSA_MD5 = 0x2000,
    SSH_BUG_GEX_OLDREQUEST = 0x4000,
    SSH_BUG_NO_REKEY = 0x8000,
    SSH_BUG_OPENFAIL_NOTEXT = 0x20000,
    SSH_BUG_KDF_NO_K = 0x40000,
    SSH_BUG_EXTDATA_AFTER_EOF = 0x200000,
    SSH_BUG_KEXGUESS_NOSKIP = 0x800000,
};

// Protocol 2 for the rest of the session.
void set_proto20_mode(SSHVars* ctx);
// Protocol 1.3 (not 1.5) for the rest of the session.
void set_proto13_mode(SSHVars* ctx);

// Sets compat_flags from the first row of the compatibility table whose
// pattern list matches the host's software version; no match leaves them.
void compat_lookup_version(SSHVars* ctx, const char* version);

// The cipher list to propose: the given list itself, or under
// SSH_BUG_NO_AES a new tracked text (freed with the session at the latest)
// without the names that begin with "aes"; none left is fatal 107.
const char* compat_filter_ciphers(SSHVars* ctx, const char* ciphers);
