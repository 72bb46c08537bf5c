/*
 * Runs the TLS start and end of the proxy against real certificate and key files and checks what a
 * caller can see: the return value, whether a server context exists, the log lines and standard
 * output. The context is state shared by the whole process, since HasSslServerContext and
 * NewServerSsl take no handle to it. Each test therefore works inside a CryptoScope, which
 * supplies the log and the file paths. InitSsl has to come first, and CleanupSsl afterwards drops
 * the context and writes the random seed file.
 */
#include "proxy/channels/CryptoSetup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "TlsTestSupport.h"
#include "proxy/channels/RandomSeed.h"
#include "proxy/channels/SslServerContext.h"

namespace {

using tls_test::CryptoScope;
using tls_test::FileForm;
using tls_test::TestIdentity;

// The table below must use these constants and not copies of their text, because one check
// compares the pointers to tell a certificate failure from a key failure.
constexpr char kCertificateMessage[] = "Unable to read SSL Server Certificate file";
constexpr char kKeyMessage[] = "Unable to read SSL Server Certificate key file";
constexpr char kPassPhraseMessage[] = "SSL: Password-protected certificate key file not supported";

bool FileExists(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Counts entries equal to the whole text, so a log line that merely contains the message adds
// nothing.
int Count(const std::vector<std::string>& texts, const std::string& text)
{
    int count = 0;
    for (const std::string& line : texts)
        count += line == text ? 1 : 0;
    return count;
}

TEST(CryptoSetupTest, PemRuleIgnoresLetterCase)
{
    struct Case {
        const char* name;
        bool pem;
    };
    // Only the last four characters decide: "cert.pem.der" fails on its ending, "pem" lacks the
    // dot, and ".pem" alone is enough.
    const Case cases[] = {
        {"servercert.pem", true}, {"CERT.PEM", true}, {"dir.pem/cert.Pem", true}, {"cert.der", false},
        {"cert.pem.der", false},  {"pem", false},     {".pem", true},             {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPemFileName(c.name), c.pem) << c.name;
    // A null name counts as not PEM, so callers may ask before checking that a file was
    // configured.
    EXPECT_FALSE(IsPemFileName(nullptr));
}

// Each case writes the files it names and expects InitSsl's result, the
// failure's ERROR line and the line on standard output.
TEST(CryptoSetupTest, CertificateAndKeyFilesDecideTheStart)
{
    // Missing has no branch in the chain that writes the key, so no key file exists for that case.
    enum class KeyKind { Matching, PassPhrase, OtherIdentity, Missing };
    struct Case {
        const char* name;
        const char* certName;
        FileForm certForm;
        bool writeCert;
        const char* keyName;
        FileForm keyForm;
        KeyKind key;
        // InitSsl's result; 1 also means that a server context must exist afterwards, 0 that none
        // may.
        int expected;
        const char* errorLine;  // null on success
        // The text before the file's path; null on success, where the output must be empty.
        const char* consoleLine;
    };
    // Each failing row breaks one thing only: the certificate failures come with a good key and
    // the key failures with a good certificate, so the message shows which file was refused.
    const Case cases[] = {
        {"PEM files", "servercert.pem", FileForm::Pem, true, "serverkey.pem", FileForm::Pem, KeyKind::Matching, 1,
         nullptr, nullptr},
        {"upper-case PEM names", "CERT.PEM", FileForm::Pem, true, "KEY.PEM", FileForm::Pem, KeyKind::Matching, 1,
         nullptr, nullptr},
        {"DER files", "cert.der", FileForm::Der, true, "key.der", FileForm::Der, KeyKind::Matching, 1, nullptr,
         nullptr},
        {"PEM certificate under another name is read as DER", "cert.crt", FileForm::Pem, true, "key.pem",
         FileForm::Pem, KeyKind::Matching, 0, kCertificateMessage, "Unable to read SSL Server Certificate file: "},
        {"missing certificate", "nocert.pem", FileForm::Pem, false, "key.pem", FileForm::Pem, KeyKind::Matching, 0,
         kCertificateMessage, "Unable to read SSL Server Certificate file: "},
        {"missing key", "cert.pem", FileForm::Pem, true, "nokey.pem", FileForm::Pem, KeyKind::Missing, 0,
         kKeyMessage, "Unable to read SSL Server Certificate key file: "},
        {"key with a pass phrase", "cert.pem", FileForm::Pem, true, "locked.pem", FileForm::Pem, KeyKind::PassPhrase,
         0, kKeyMessage, "Unable to read SSL Server Certificate key file: "},
        {"key of another certificate", "cert.pem", FileForm::Pem, true, "other.pem", FileForm::Pem,
         KeyKind::OtherIdentity, 0, kKeyMessage, "Unable to read SSL Server Certificate key file: "},
    };
    TestIdentity identity;
    TestIdentity other;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoScope scope;
        // A failed ASSERT leaves the whole test, so the remaining cases do not run.
        ASSERT_TRUE(scope.Entered());
        std::string cert = scope.Path(c.certName);
        std::string key = scope.Path(c.keyName);
        if (c.writeCert) {
            ASSERT_TRUE(identity.WriteCertificate(cert, c.certForm));
        }
        if (c.key == KeyKind::Matching) {
            ASSERT_TRUE(identity.WriteKey(key, c.keyForm));
        } else if (c.key == KeyKind::PassPhrase) {
            ASSERT_TRUE(identity.WriteKey(key, c.keyForm, "secret phrase"));
        } else if (c.key == KeyKind::OtherIdentity) {
            ASSERT_TRUE(other.WriteKey(key, c.keyForm));
        }

        // Only InitSsl runs while output is captured. An ASSERT in between could return early and
        // leave the capture on.
        testing::internal::CaptureStdout();
        int result = InitSsl(&scope.Log(), cert.c_str(), key.c_str());
        std::string console = testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(HasSslServerContext(), c.expected == 1);
        std::vector<std::string> errors = scope.Log().TextsAt(LOG_ERROR);
        if (c.errorLine) {
            EXPECT_EQ(Count(errors, c.errorLine), 1);
            // For a missing key at path P this gives "Unable to read SSL Server Certificate key
            // file: P" and a newline, so the output must name the file as it was passed.
            std::string named = std::string(c.consoleLine) + (c.errorLine == kCertificateMessage ? cert : key) + "\n";
            // Searched for and not compared whole, because a locked key prints the pass phrase
            // line as well.
            EXPECT_NE(console.find(named), std::string::npos) << console;
            // The OpenSSL error lines come before the message.
            EXPECT_GE(errors.size(), 2u);
        } else {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(console, "");
        }
        bool locked = c.key == KeyKind::PassPhrase;
        // Checked for every case: the line is due once for the locked key and must not appear for
        // the others, such as a key that belongs to another certificate.
        EXPECT_EQ(Count(errors, kPassPhraseMessage), locked ? 1 : 0);
        EXPECT_EQ(console.find(std::string(kPassPhraseMessage) + "\n") != std::string::npos, locked) << console;
    }
}

TEST(CryptoSetupTest, WithoutFilesOnlyTheRandomPoolIsSetUpAndItsSeedIsSavedAtTheEnd)
{
    CryptoScope scope;
    ASSERT_TRUE(scope.Entered());
    std::string seed = scope.Path(kRandomSeedFileName);
    // Null paths are a valid start without TLS: the result is 1 though no context is built.
    ASSERT_EQ(InitSsl(&scope.Log(), nullptr, nullptr), 1);
    EXPECT_FALSE(HasSslServerContext());
    EXPECT_EQ(NewServerSsl(), nullptr);
    // Must be harmless with no context to flush.
    FlushSslSessionCache();
    EXPECT_FALSE(FileExists(seed));

    CleanupSsl(&scope.Log());
    struct stat status {};
    ASSERT_EQ(stat(seed.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, kRandomSeedBytes);
    // The mask drops the file type bits; what remains must let only the owner read and write the
    // seed.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A clean-up without a set-up before it writes nothing.
    ASSERT_EQ(unlink(seed.c_str()), 0);
    CleanupSsl(&scope.Log());
    EXPECT_FALSE(FileExists(seed));
    EXPECT_TRUE(scope.Log().TextsAt(LOG_ERROR).empty());
}

TEST(CryptoSetupTest, EveryStartBuildsTheContextAgainAndEveryEndFreesIt)
{
    CryptoScope scope;
    ASSERT_TRUE(scope.Entered());
    TestIdentity identity;
    std::string cert = scope.Path("servercert.pem");
    std::string key = scope.Path("serverkey.pem");
    ASSERT_TRUE(identity.WriteCertificate(cert, FileForm::Pem));
    ASSERT_TRUE(identity.WriteKey(key, FileForm::Pem));
    // All rounds share one scope and the same files, so a second InitSsl has to succeed after a
    // CleanupSsl in the same process.
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        ASSERT_EQ(InitSsl(&scope.Log(), cert.c_str(), key.c_str()), 1);
        // Declared inside the loop so that it outlives CleanupSsl and is freed only when the round
        // ends.
        std::unique_ptr<SSL, SslFree> ssl(NewServerSsl());
        ASSERT_NE(ssl, nullptr);
        FlushSslSessionCache();
        CleanupSsl(&scope.Log());
        EXPECT_FALSE(HasSslServerContext());
        EXPECT_EQ(NewServerSsl(), nullptr);
        // The connection object made before the end keeps its own reference
        // to the context and is freed after it.
        EXPECT_TRUE(FileExists(scope.Path(kRandomSeedFileName)));
    }
}

}  // namespace
