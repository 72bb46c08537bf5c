/*
 * Adapts the session to the host's software. The version text is looked up in an ordered pattern
 * table, and the flags of the matching row go into the context, where later code tests them; the
 * cipher filter here is one such user, so the lookup has to run before it. The mode setters record
 * the chosen protocol variant in the same context.
 */
#include "ssh/SshCompat.h"

#include <cstring>

#include "ssh/SshAlloc.h"
#include "ssh/SshLog.h"
#include "ssh/SshMatch.h"
#include "ssh/SshVars.h"

namespace {

struct CompatRow {
    const char* patterns;
    uint32_t flags;
};

constexpr uint32_t kAshgroveOld = SSH_BUG_GEX_OLDREQUEST | SSH_BUG_NO_REKEY | SSH_BUG_EXTDATA_AFTER_EOF;
constexpr uint32_t kVersion21 =
    SSH_BUG_DSS_RAWSIG | SSH_BUG_HMAC_KEY16 | SSH_BUG_PK_RAWSESSIONID | SSH_BUG_RSA_MD5 | SSH_BUG_KEXGUESS_NOSKIP;
constexpr uint32_t kVersion2013 = SSH_BUG_DSS_RAWSIG | SSH_BUG_PK_SERVICENAME | SSH_BUG_HMAC_KEY16 |
                                  SSH_BUG_PK_RAWSESSIONID | SSH_BUG_PKOK | SSH_BUG_RSA_MD5 |
                                  SSH_BUG_OPENFAIL_NOTEXT | SSH_BUG_KEXGUESS_NOSKIP;
// The 2.0.x sets build on each other: this one is kVersion2013 plus one flag, and the "2.0.*" row
// adds one more, so a flag added to kVersion2013 reaches all three.
constexpr uint32_t kVersion2011 = kVersion2013 | SSH_BUG_PK_NOALGNAME;

// Searched in order; the first row that matches decides, also a row without
// flags.
constexpr CompatRow kCompatRows[] = {
    {"Ashgrove-2.0*,Ashgrove-2.1*,Ashgrove_2.1*,Ashgrove_2.2*", SSH_BUG_PK_RAWSESSIONID | kAshgroveOld},
    {"Ashgrove_2.3.0*", SSH_BUG_NO_AES | kAshgroveOld},
    {"Ashgrove_2.3.*", SSH_BUG_NO_AES | kAshgroveOld},
    {"Ashgrove_2.5.0p1*,Ashgrove_2.5.1p1*", SSH_BUG_NO_AES | kAshgroveOld},
    {"Ashgrove_2.5.0*,Ashgrove_2.5.1*,Ashgrove_2.5.2*", kAshgroveOld},
    {"Ashgrove_2.5.3*", SSH_BUG_NO_REKEY | SSH_BUG_EXTDATA_AFTER_EOF},
    {"Ashgrove_2.*,Ashgrove_3.0*,Ashgrove_3.1*", SSH_BUG_EXTDATA_AFTER_EOF},
    {"Ashgrove_3.*", 0},
    {"Sun_SSH_1.0*", SSH_BUG_NO_REKEY | SSH_BUG_EXTDATA_AFTER_EOF},
    {"Ashgrove*", 0},
    {"*MindTerm*", 0},
    {"2.1.0*", kVersion21},
    {"2.1 *", kVersion21},
    {"2.0.13*,2.0.14*,2.0.15*,2.0.16*,2.0.17*,2.0.18*,2.0.19*", kVersion2013},
    {"2.0.11*,2.0.12*", kVersion2011},
    {"2.0.*", kVersion2011 | SSH_BUG_KDF_NO_K},
    {"2.2.0*,2.3.0*", SSH_BUG_HMAC_KEY16 | SSH_BUG_RSA_MD5 | SSH_BUG_KEXGUESS_NOSKIP},
    {"2.3.*", SSH_BUG_RSA_MD5 | SSH_BUG_KEXGUESS_NOSKIP},
    {"2.4", SSH_BUG_PK_RAWSESSIONID},
    {"2.*", SSH_BUG_KEXGUESS_NOSKIP},
    {"3.0.*", 0},
    {"3.0 SecureCRT*", SSH_BUG_PK_RAWSESSIONID},
    {"1.7 SecureFX*", SSH_BUG_PK_RAWSESSIONID},
    {"1.2.18*,1.2.19*,1.2.20*,1.2.21*,1.2.22*", 0},
    {"1.3.2*", 0},
    {"*SSH Compatible Server*", SSH_BUG_PASSWD_NOPAD},
    {"*OSU_0*,OSU_1.0*,OSU_1.1*,OSU_1.2*,OSU_1.3*,OSU_1.4*,OSU_1.5alpha1*,OSU_1.5alpha2*,OSU_1.5alpha3*",
     SSH_BUG_PASSWD_NOPAD},
    {"*SSH_Version_Mapper*", 0},
    {"Probe-*", 0},
};

static_assert(sizeof kCompatRows / sizeof kCompatRows[0] == 29, "the compatibility table has 29 rows");

}  // namespace

void set_proto20_mode(SSHVars* ctx)
{
    debug(ctx, "Enabling compatibility mode for protocol 2.0");
    ctx->proto20_mode = 1;
}

void set_proto13_mode(SSHVars* ctx)
{
    debug(ctx, "Enabling compatibility mode for protocol 1.3");
    ctx->proto13_mode = 1;
}

void compat_lookup_version(SSHVars* ctx, const char* version)
{
    // Narrow patterns have to stand above the wide ones that also cover them. "Ashgrove_2.5.1p1"
    // stops at the fourth row and gets SSH_BUG_NO_AES; "Ashgrove_2.5.1" fails there, matches the
    // fifth and keeps AES. Below "Ashgrove_2.*" neither row would be reached.
    for (const CompatRow& row : kCompatRows) {
        if (wildcard_match_list(version, row.patterns, strlen(row.patterns), 0) == 1) {
            debug(ctx, "match: %s pat %s", version, row.patterns);
            // Assigned, not merged: a row with 0 clears flags set earlier.
            ctx->compat_flags = row.flags;
            return;
        }
    }
    debug(ctx, "no match: %s", version);
}

const char* compat_filter_ciphers(SSHVars* ctx, const char* ciphers)
{
    if (!(ctx->compat_flags & SSH_BUG_NO_AES))
        return ciphers;
    size_t length = strlen(ciphers);
    // The full length is enough, since names are only dropped and each comma written stands for
    // one in the input.
    char* kept = static_cast<char*>(xmalloc(ctx, length + 1));
    size_t used = 0;
    for (const char* name = ciphers;;) {
        const char* comma = strchr(name, ',');
        size_t nameLength = comma ? static_cast<size_t>(comma - name) : strlen(name);
        // For "aes128-cbc,3des-cbc,aes256-cbc,arcfour" the first name is dropped, the second
        // brings used to 8, the third is dropped, and a comma plus the last name bring it to 16:
        // "3des-cbc,arcfour". The comma is written only before a later kept name, so a dropped
        // first name leaves none behind.
        if (strncmp(name, "aes", 3) != 0) {
            if (used > 0)
                kept[used++] = ',';
            memcpy(kept + used, name, nameLength);
            used += nameLength;
        }
        if (!comma)
            break;
        name = comma + 1;
    }
    kept[used] = '\0';
    debug2(ctx, "Original cipher proposal: %s", ciphers);
    debug2(ctx, "Compat cipher proposal: %s", kept);
    if (used == 0) {
        // Freed by hand first, because fatal leaves this function.
        xfree(ctx, kept);
        fatal(ctx, SSH_ERR_PROTOCOL, "No available ciphers found.");
    }
    return kept;
}
