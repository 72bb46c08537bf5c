#include "ssh/SshCompat.h"

#include <gtest/gtest.h>

#include <string>

#include "SshTestSession.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::TestSession;

constexpr uint32_t kAshgroveOld = SSH_BUG_GEX_OLDREQUEST | SSH_BUG_NO_REKEY | SSH_BUG_EXTDATA_AFTER_EOF;
constexpr uint32_t kRow12 =
    SSH_BUG_DSS_RAWSIG | SSH_BUG_HMAC_KEY16 | SSH_BUG_PK_RAWSESSIONID | SSH_BUG_RSA_MD5 | SSH_BUG_KEXGUESS_NOSKIP;
constexpr uint32_t kRow14 = SSH_BUG_DSS_RAWSIG | SSH_BUG_PK_SERVICENAME | SSH_BUG_HMAC_KEY16 |
                            SSH_BUG_PK_RAWSESSIONID | SSH_BUG_PKOK | SSH_BUG_RSA_MD5 | SSH_BUG_OPENFAIL_NOTEXT |
                            SSH_BUG_KEXGUESS_NOSKIP;

struct VersionCase {
    const char* version;
    const char* rowPatterns;  // the row that must decide
    uint32_t flags;
};

// The log names the deciding row, which tells apart rows with equal flags.
TEST(SshCompatTest, FirstMatchingRowDecides)
{
    const VersionCase cases[] = {
        {"Ashgrove-2.0.9", "Ashgrove-2.0*,Ashgrove-2.1*,Ashgrove_2.1*,Ashgrove_2.2*", SSH_BUG_PK_RAWSESSIONID | kAshgroveOld},
        {"Ashgrove_2.2.0p1", "Ashgrove-2.0*,Ashgrove-2.1*,Ashgrove_2.1*,Ashgrove_2.2*", SSH_BUG_PK_RAWSESSIONID | kAshgroveOld},
        {"Ashgrove_2.3.0p1", "Ashgrove_2.3.0*", SSH_BUG_NO_AES | kAshgroveOld},
        {"Ashgrove_2.3.1p1", "Ashgrove_2.3.*", SSH_BUG_NO_AES | kAshgroveOld},
        {"Ashgrove_2.5.1p1", "Ashgrove_2.5.0p1*,Ashgrove_2.5.1p1*", SSH_BUG_NO_AES | kAshgroveOld},
        {"Ashgrove_2.5.1p2", "Ashgrove_2.5.0*,Ashgrove_2.5.1*,Ashgrove_2.5.2*", kAshgroveOld},
        {"Ashgrove_2.5.3p1", "Ashgrove_2.5.3*", SSH_BUG_NO_REKEY | SSH_BUG_EXTDATA_AFTER_EOF},
        {"Ashgrove_2.9p2", "Ashgrove_2.*,Ashgrove_3.0*,Ashgrove_3.1*", SSH_BUG_EXTDATA_AFTER_EOF},
        {"Ashgrove_3.1p1", "Ashgrove_2.*,Ashgrove_3.0*,Ashgrove_3.1*", SSH_BUG_EXTDATA_AFTER_EOF},
        {"Ashgrove_3.9p1", "Ashgrove_3.*", 0},
        {"Sun_SSH_1.0.1", "Sun_SSH_1.0*", SSH_BUG_NO_REKEY | SSH_BUG_EXTDATA_AFTER_EOF},
        {"Ashgrove_4.3p2", "Ashgrove*", 0},
        {"Java MindTerm 1.2.1", "*MindTerm*", 0},
        {"2.1.0 SSH Secure Shell", "2.1.0*", kRow12},
        {"2.1 SSH Secure Shell", "2.1 *", kRow12},
        {"2.0.13 (non-commercial)", "2.0.13*,2.0.14*,2.0.15*,2.0.16*,2.0.17*,2.0.18*,2.0.19*", kRow14},
        {"2.0.12 (non-commercial)", "2.0.11*,2.0.12*", kRow14 | SSH_BUG_PK_NOALGNAME},
        {"2.0.10 (non-commercial)", "2.0.*", kRow14 | SSH_BUG_PK_NOALGNAME | SSH_BUG_KDF_NO_K},
        {"2.3.0 SSH Secure Shell", "2.2.0*,2.3.0*", SSH_BUG_HMAC_KEY16 | SSH_BUG_RSA_MD5 | SSH_BUG_KEXGUESS_NOSKIP},
        {"2.3.1 SSH Secure Shell", "2.3.*", SSH_BUG_RSA_MD5 | SSH_BUG_KEXGUESS_NOSKIP},
        {"2.4", "2.4", SSH_BUG_PK_RAWSESSIONID},
        {"2.4.0", "2.*", SSH_BUG_KEXGUESS_NOSKIP},
        {"3.0.1 SecureCRT", "3.0.*", 0},
        {"3.0 SecureCRT", "3.0 SecureCRT*", SSH_BUG_PK_RAWSESSIONID},
        {"1.7 SecureFX", "1.7 SecureFX*", SSH_BUG_PK_RAWSESSIONID},
        {"1.2.22", "1.2.18*,1.2.19*,1.2.20*,1.2.21*,1.2.22*", 0},
        {"1.3.2 x", "1.3.2*", 0},
        {"Cisco SSH Compatible Server 1", "*SSH Compatible Server*", SSH_BUG_PASSWD_NOPAD},
        {"OSU_1.5alpha3", "*OSU_0*,OSU_1.0*,OSU_1.1*,OSU_1.2*,OSU_1.3*,OSU_1.4*,OSU_1.5alpha1*,OSU_1.5alpha2*,OSU_1.5alpha3*",
         SSH_BUG_PASSWD_NOPAD},
        {"any SSH_Version_Mapper", "*SSH_Version_Mapper*", 0},
        {"Probe-scanner", "Probe-*", 0},
    };
    for (const VersionCase& c : cases) {
        TestSession session;
        compat_lookup_version(session.get(), c.version);
        EXPECT_EQ(session->compat_flags, c.flags) << c.version;
        EXPECT_TRUE(session.host.Logged(std::string("match: ") + c.version + " pat " + c.rowPatterns)) << c.version;
    }
}

TEST(SshCompatTest, UnknownVersionKeepsTheFlags)
{
    for (const char* version : {"OpenSomething_9.0", "ashgrove_3.9p1", "1.5alpha4 OSU_1.5alpha4", ""}) {
        TestSession session;
        compat_lookup_version(session.get(), version);
        EXPECT_EQ(session->compat_flags, 0u) << version;
        EXPECT_TRUE(session.host.Logged(std::string("no match: ") + version)) << version;
    }
}

TEST(SshCompatTest, CipherProposalIsUnchangedWithoutTheAesFlag)
{
    TestSession session;
    int tracked = session.TrackedBlocks();
    const char* ciphers = "aes128-cbc,3des-cbc";
    EXPECT_EQ(compat_filter_ciphers(session.get(), ciphers), ciphers);
    EXPECT_EQ(session.TrackedBlocks(), tracked);
}

TEST(SshCompatTest, AesFlagDropsEveryNameBeginningWithAes)
{
    struct Case {
        const char* proposal;
        const char* filtered;
    };
    const Case cases[] = {
        {"aes128-cbc,3des-cbc,aes256-ctr", "3des-cbc"},
        {"3des-cbc,aes128-cbc,blowfish-cbc,rijndael-cbc@lysator.liu.se,aes192-cbc,arcfour",
         "3des-cbc,blowfish-cbc,rijndael-cbc@lysator.liu.se,arcfour"},
        {"3des-cbc", "3des-cbc"},
    };
    for (const Case& c : cases) {
        TestSession session;
        compat_lookup_version(session.get(), "Ashgrove_2.3.0p1");
        const char* filtered = compat_filter_ciphers(session.get(), c.proposal);
        EXPECT_STREQ(filtered, c.filtered);
        EXPECT_NE(filtered, c.proposal);
        EXPECT_TRUE(session.host.Logged(std::string("Original cipher proposal: ") + c.proposal));
        EXPECT_TRUE(session.host.Logged(std::string("Compat cipher proposal: ") + c.filtered));
    }
}

TEST(SshCompatTest, OnlyAesCiphersUnderTheAesFlagEndTheSession)
{
    TestSession session;
    session->compat_flags = SSH_BUG_NO_AES;
    int tracked = session.TrackedBlocks();
    EXPECT_TRUE(Abandoned([&] { compat_filter_ciphers(session.get(), "aes128-cbc,aes256-ctr"); }));
    EXPECT_EQ(session->state, SSH_ERR_PROTOCOL);
    EXPECT_STREQ(session->error_text, "No available ciphers found.");
    EXPECT_EQ(session.TrackedBlocks(), tracked);
}

}  // namespace
