/*
 * Drives StoreHspFields and ParseHspRequest with lists of alternating keys and values against a
 * fake service. The first only fills the HspRequest; the second also runs the checks, deciphers an
 * encrypted request and ends in Refused, Coldstart, Reconnect or Connect, with the reason for a
 * refusal in errorStatus and in the log. Stored values stay until a later field replaces them or
 * Reset clears them, so tests that run several requests reset where leftovers would matter.
 * Several tests also read the log, because session IDs and passwords must not appear there.
 */
#include "proxy/HspRequestParser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "HspTestSupport.h"
#include "TestSupport.h"
#include "proxy/HspRequest.h"

namespace {

using hsp_test::EncryptionCheck;
using hsp_test::FakeHostService;
using hsp_test::FieldCipher;
using hsp_test::Hex;
using hsp_test::Unhex;

std::string Bytes(const unsigned char* data, int length)
{
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

class HspRequestParserTest : public testing::Test {
protected:
    // The parser takes writable char pointers, so the texts are kept in m_texts, which outlives
    // the call, and the pointers are collected only once the copy is complete. The session view
    // lends out m_sessionId, which the parser overwrites when the client supplies the session's
    // ID.
    HspRequestOutcome Parse(const std::vector<std::string>& fields, HspFlavour flavour = HspFlavour::Md5)
    {
        m_texts = fields;
        std::vector<char*> pointers;
        for (std::string& text : m_texts)
            pointers.push_back(text.data());
        HspSessionView session{&m_log, "10.0.0.9:4000-7", m_sessionId, sizeof m_sessionId};
        return ParseHspRequest(m_request, pointers.data(), static_cast<int>(pointers.size()), flavour, m_service,
                               session);
    }
    // Fills the request without service, session or checks, so the field rules can be tested apart
    // from the verdict. It doesn't reset m_request first, which lets a test see what a second
    // store leaves of the first.
    void Store(const std::vector<std::string>& fields)
    {
        m_texts = fields;
        std::vector<char*> pointers;
        for (std::string& text : m_texts)
            pointers.push_back(text.data());
        StoreHspFields(m_request, pointers.data(), static_cast<int>(pointers.size()));
    }
    std::vector<std::string> Errors() const { return m_log.TextsAt(LOG_ERROR); }

    // The fields of an encrypting client that knows the password.
    std::vector<std::string> EncryptedFields(const std::string& password, const std::string& nonce,
                                             size_t checkLength = 20)
    {
        // The check is computed from the nonce and the digest of the password, so it shows
        // knowledge of the password without sending it. A checkLength of 16 sends only the first
        // 16 bytes of it.
        std::string digest = hsp_test::Sha1(password);
        return {"host", "10.1.2.3:23", "encryption", "1", "nonce", Hex(nonce), "encryptioncheck",
                Hex(EncryptionCheck(nonce, digest).substr(0, checkLength))};
    }

    hsp_test::FakeProxyService m_service;
    HspRequest m_request;
    test_support::RecordingLog m_log{LOG_DEBUG};
    // 32 characters and the terminating zero; Parse passes the full size of 33 to the parser.
    char m_sessionId[33] = "00000000000000000000000000000000";
    std::vector<std::string> m_texts;
};

TEST_F(HspRequestParserTest, KeysIgnoreCaseLaterValuesWinUnknownAndOddFieldsAreIgnored)
{
    // Nine texts make four pairs and a lone termcolumns. It has no value, so termColumns stays at
    // 0.
    Store({"HOST", "first:1", "Host", "10.1.2.3:23", "colour", "blue", "TermRows", "24", "termcolumns"});
    EXPECT_STREQ(m_request.host, "10.1.2.3:23");
    EXPECT_EQ(m_request.termRows, 24);
    EXPECT_EQ(m_request.termColumns, 0);
    EXPECT_EQ(m_request.hspVersion, 1) << "hspver is 1 unless the request says otherwise";
}

TEST_F(HspRequestParserTest, TextFieldsAreCutToTheirSizes)
{
    std::string longText(200, 'h');
    // Each value has 200 characters, of which 63, 33 and 31 are kept. An overlong text is cut,
    // unlike an overlong hex value, which is ignored as a whole.
    Store({"host", longText, "sessionid", longText, "termtype", longText});
    EXPECT_EQ(std::string(m_request.host), longText.substr(0, 63));
    EXPECT_EQ(std::string(m_request.sessionId), longText.substr(0, 33));
    EXPECT_EQ(std::string(m_request.termType), longText.substr(0, 31));
    Store({"termtype", "vt100"});
    EXPECT_STREQ(m_request.termType, "vt100") << "a shorter value leaves nothing of the longer one";
}

TEST_F(HspRequestParserTest, DecimalValuesReadLikeTheRunTimeWithinTheIntRange)
{
    // Reading skips leading blanks, stops at the first non-digit and clamps to INT_MIN or INT_MAX.
    // A text without digits gives 0, and that holds for hspver too: its default of 1 applies only
    // when the field is absent.
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"12", 12}, {"12abc", 12}, {"abc", 0}, {"", 0}, {" 7", 7}, {"-5", -5},
        {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
    };
    for (const Case& c : cases) {
        Store({"termcolumns", c.text, "hspver", c.text, "disconnecthost", c.text});
        EXPECT_EQ(m_request.termColumns, c.value) << c.text;
        EXPECT_EQ(m_request.hspVersion, c.value) << c.text;
        EXPECT_EQ(m_request.hostReleaseCode, c.value) << c.text;
    }
}

TEST_F(HspRequestParserTest, HexFieldsKeepTheirByteCountsAndIgnoreOverlongValues)
{
    // Two hex digits make one byte and zero bytes are kept, so 61006200 is four bytes: a, zero, b,
    // zero. The end of a value must therefore be taken from its length member, not from the first
    // zero.
    Store({"sshusername", "61006200", "sshpassword", "707700", "reconnect", "1b5b324a", "nonce", "0102030405060708",
           "encryptioncheck", std::string(40, 'a')});
    EXPECT_EQ(Bytes(m_request.sshUserName, m_request.sshUserNameLength), std::string("a\0b\0", 4));
    EXPECT_EQ(Bytes(m_request.sshPassword, m_request.sshPasswordLength), std::string("pw\0", 3));
    EXPECT_EQ(Bytes(m_request.reconnect, m_request.reconnectLength), "\x1b[2J");
    EXPECT_EQ(m_request.nonceLength, 8);
    EXPECT_EQ(m_request.checkLength, 20);

    // The user name of 128 bytes is too long, while the password of 127 bytes just fits. The 1025
    // bytes for reconnect, the 33 nonce digits and the 21-byte check are refused as well. An
    // ignored field leaves the earlier value in place, hence the old lengths expected below.
    Store({"sshusername", std::string(256, '6'), "sshpassword", std::string(254, '7'), "reconnect",
           std::string(2050, '1'), "nonce", std::string(33, '1'), "encryptioncheck", std::string(42, '1')});
    EXPECT_EQ(Bytes(m_request.sshUserName, m_request.sshUserNameLength), std::string("a\0b\0", 4)) << "ignored";
    EXPECT_EQ(m_request.sshPasswordLength, 127);
    EXPECT_EQ(m_request.sshPassword[127], 0) << "a credential always ends in a zero";
    EXPECT_EQ(m_request.reconnectLength, 4);
    EXPECT_EQ(m_request.nonceLength, 8);
    EXPECT_EQ(m_request.checkLength, 20);

    // The new value is one byte long. Reading two bytes past it shows whether the 0x77 bytes
    // stored before were cleared.
    Store({"sshpassword", "41"});
    EXPECT_EQ(Bytes(m_request.sshPassword, 3), std::string("A\0\0", 3)) << "no bytes of the longer value are left";
}

TEST_F(HspRequestParserTest, SshKeyOfAnyLengthReplacesTheEarlierKey)
{
    std::string key(3000, 'k');
    // Both keys arrive in one request, first two bytes and then 3000, so the storage has to grow
    // and the earlier content has to go.
    Store({"sshkey", "0102", "sshkey", Hex(key)});
    ASSERT_EQ(m_request.sshKeyLength, 3000);
    EXPECT_EQ(Bytes(m_request.sshKey.Data(), m_request.sshKeyLength), key);
    // An odd last digit becomes the high half of a byte: abc is stored as ab c0, two bytes.
    Store({"sshkey", "abc"});
    EXPECT_EQ(Bytes(m_request.sshKey.Data(), m_request.sshKeyLength), "\xab\xc0");
    // An empty value is not ignored: it removes the key that was stored before.
    Store({"sshkey", ""});
    EXPECT_EQ(m_request.sshKeyLength, 0);
    EXPECT_TRUE(m_request.sshKey.Empty());
}

// One request that must be refused, with the setting it is refused in. An empty password leaves
// the fake service without encryption, while a set one makes encryption compulsory; tls says
// whether the client's link is protected.
struct RefusalCase {
    const char* name;
    std::vector<std::string> fields;
    const char* password;
    bool tls;
    HspErrorStatus status;
    const char* error;
};

TEST_F(HspRequestParserTest, EachCheckRefusesWithItsStatusAndLogLine)
{
    std::string nonce = Unhex("0102030405060708");
    std::string goodCheck = Hex(EncryptionCheck(nonce, hsp_test::Sha1("password1")));
    // Several rows sit just outside what other tests here accept: version 3 against 1 and 2, a
    // 12-byte nonce against 8 and 16, an 18-byte check against 16 and 20. A sessionidmode of 2 is
    // refused even though an ID is supplied. The newline in a host name is logged as a question
    // mark, so a client can't split a log line in two.
    const RefusalCase cases[] = {
        {"version 3", {"host", "10.1.2.3:23", "hspver", "3"}, "", false, HSP_UNSUPPORTED_VERSION,
         "10.0.0.9:4000-7: Version 3 not supported"},
        {"unknown host", {"host", "10.9.9.9:23"}, "", false, HSP_UNKNOWN_HOST_ADDRESS,
         "10.0.0.9:4000-7: Host selection failed for '10.9.9.9:23'"},
        {"no host", {"hspver", "2"}, "", false, HSP_UNKNOWN_HOST_ADDRESS,
         "10.0.0.9:4000-7: Host selection failed for ''"},
        {"control characters never reach the log", {"host", "a\nb"}, "", false, HSP_UNKNOWN_HOST_ADDRESS,
         "10.0.0.9:4000-7: Host selection failed for 'a?b'"},
        {"service requires encryption", {"host", "10.1.2.3:23"}, "password1", false, HSP_ENCRYPTION_REQUIRED,
         "10.0.0.9:4000-7: encryption required but not requested"},
        {"ssh over a clear link", {"host", "10.1.2.4:22", "encryption", "0"}, "", false,
         HSP_SSH_OVER_CLEAR_CONNECTION, "10.0.0.9:4000-7: SSH not allowed over a clear connection"},
        {"encryption 2", {"host", "10.1.2.3:23", "encryption", "2"}, "password1", false, HSP_PROTOCOL_ERROR,
         "10.0.0.9:4000-7: encryption value of 2 is invalid"},
        {"encryption not configured", {"host", "10.1.2.3:23", "encryption", "1"}, "", false,
         HSP_ENCRYPTION_NOT_AVAILABLE, "10.0.0.9:4000-7: encryption requested but not available"},
        {"nonce of 33 digits", {"host", "10.1.2.3:23", "encryption", "1", "nonce", std::string(33, '1')},
         "password1", false, HSP_PROTOCOL_ERROR, "10.0.0.9:4000-7: nonce value is invalid"},
        {"nonce of 12 bytes", {"host", "10.1.2.3:23", "encryption", "1", "nonce", std::string(24, '1')},
         "password1", false, HSP_PROTOCOL_ERROR, "10.0.0.9:4000-7: nonce value is invalid"},
        {"check of 18 bytes",
         {"host", "10.1.2.3:23", "encryption", "1", "nonce", Hex(nonce), "encryptioncheck", goodCheck.substr(0, 36)},
         "password1", false, HSP_PROTOCOL_ERROR, "10.0.0.9:4000-7: encryptioncheck value is invalid"},
        {"wrong password",
         {"host", "10.1.2.3:23", "encryption", "1", "nonce", Hex(nonce), "encryptioncheck", goodCheck},
         "password2", false, HSP_ENCRYPTION_PASSWORD_FAILURE, "10.0.0.9:4000-7: encryption password is incorrect"},
        {"sessionidmode 2", {"host", "10.1.2.3:23", "sessionidmode", "2", "sessionid", "ab"}, "", false,
         HSP_PROTOCOL_ERROR, "10.0.0.9:4000-7: sessionidmode value of 2 is invalid"},
        {"sessionidmode -1", {"host", "10.1.2.3:23", "sessionidmode", "-1"}, "", false, HSP_PROTOCOL_ERROR,
         "10.0.0.9:4000-7: sessionidmode value of -1 is invalid"},
        {"sessionidmode 1 without an ID", {"host", "10.1.2.3:23", "sessionidmode", "1"}, "", false,
         HSP_PROTOCOL_ERROR, "10.0.0.9:4000-7: sessionidmode is 1, but no sessionid supplied"},
    };
    for (const RefusalCase& c : cases) {
        // Request, log and service are shared by the rows and set anew for each. A leftover nonce
        // or error line would otherwise decide the next result.
        m_request.Reset();
        m_log.Clear();
        m_service.SetPassword(c.password);
        m_service.tls = c.tls;
        EXPECT_EQ(Parse(c.fields), HspRequestOutcome::Refused) << c.name;
        EXPECT_EQ(m_request.errorStatus, c.status) << c.name;
        // Comparing the whole list also shows that a refusal writes exactly one error line, so no
        // second check reports after the first has failed.
        EXPECT_EQ(Errors(), std::vector<std::string>{c.error}) << c.name;
        // A refused request must not also report that its host was mapped.
        EXPECT_FALSE(m_log.Contains("10.0.0.9:4000-7: Requested host service address '10.1.2.3:23' mapped to "
                                    "'telnet-host'"))
            << c.name;
    }
}

TEST_F(HspRequestParserTest, AcceptedRequestsLeadToColdstartReconnectOrConnect)
{
    // A session ID leads to Reconnect, but coldstart 1 takes precedence over it; with neither, the
    // outcome is Connect. The SSH host needs tls here, since its request doesn't ask for
    // encryption.
    struct Case {
        std::vector<std::string> fields;
        bool tls;
        HspRequestOutcome outcome;
    } cases[] = {
        {{"host", "10.1.2.3:23"}, false, HspRequestOutcome::Connect},
        {{"host", "10.1.2.3:23", "hspver", "2"}, false, HspRequestOutcome::Connect},
        {{"host", "10.1.2.3:23", "sessionid", "0123456789abcdef0123456789abcdef"}, false,
         HspRequestOutcome::Reconnect},
        {{"host", "10.1.2.3:23", "sessionid", "0123", "coldstart", "1"}, false, HspRequestOutcome::Coldstart},
        {{"host", "10.1.2.4:22"}, true, HspRequestOutcome::Connect},
    };
    for (const Case& c : cases) {
        m_request.Reset();
        m_service.tls = c.tls;
        EXPECT_EQ(Parse(c.fields, HspFlavour::Sha1), c.outcome) << c.fields[1];
        EXPECT_EQ(m_request.errorStatus, HSP_OK);
        // fields[1] is the host text, which is also the key into the fake service's host table.
        EXPECT_EQ(m_request.hostService, m_service.hosts[c.fields[1]].service);
        EXPECT_EQ(m_request.flavour, HspFlavour::Sha1);
    }
    // The loop doesn't clear the log, so this one check covers the error lines of all cases.
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(m_log.Contains("10.0.0.9:4000-7: Requested host service address '10.1.2.4:22' mapped to 'ssh-host'"));
}

TEST_F(HspRequestParserTest, SessionIdModeOneMakesTheClientsIdTheSessionsOwn)
{
    // The ID has 33 characters. The session's buffer holds 32 and the zero, so the trailing X is
    // cut off.
    std::string id = "fedcba9876543210fedcba9876543210X";
    EXPECT_EQ(Parse({"host", "10.1.2.3:23", "sessionidmode", "1", "sessionid", id}), HspRequestOutcome::Reconnect);
    EXPECT_EQ(std::string(m_sessionId), id.substr(0, 32));
    ASSERT_EQ(m_log.TextsAt(LOG_INFO).size(), 2u);
    // Searching backwards from position 0 can only match at the start of the line, so this tests a
    // prefix. What follows the # is left open.
    EXPECT_EQ(m_log.TextsAt(LOG_INFO)[0].rfind("10.0.0.9:4000-7: Changing sessionid to #", 0), 0u);
    // Lines of all recorded levels are searched, and only for the first eight characters, so that
    // a partly printed ID is caught too.
    for (const std::string& line : m_log.Texts())
        EXPECT_EQ(line.find("fedcba98"), std::string::npos) << "session IDs never appear in the log: " << line;
}

// A client that follows the protocol's description: the proxy verifies its
// check, answers with a fresh server nonce and check, and deciphers the
// session ID and the credentials with their byte counts.
TEST_F(HspRequestParserTest, EncryptedRequestIsCheckedAndItsFieldsDeciphered)
{
    // Two nonce sizes and two check sizes are tried in all four combinations, because the reply
    // has to follow the sizes that the client chose.
    for (size_t nonceLength : {8u, 16u}) {
        for (size_t checkLength : {16u, 20u}) {
            m_request.Reset();
            m_service.SetPassword("correct horse");
            std::string digest = m_service.digest;
            std::string nonce = Unhex("8899aabbccddeeff0011223344556677").substr(0, nonceLength);
            std::string id = "0123456789abcdef0123456789abcdef";
            // The zero bytes in user name and password would cut them short if they were handled
            // as C strings, and the semicolon would split the password if it were sent unencoded.
            // The 700 key bytes run well past a single 256-byte step of the cipher.
            std::string user = std::string("ro\0ot", 5);
            std::string password = std::string("p;w\0", 4);
            std::string key = std::string(700, 'K');
            std::vector<std::string> fields = EncryptedFields("correct horse", nonce, checkLength);
            // Each value is enciphered under its own field name as label and sent as hex. For the
            // session ID it is the 16 raw bytes that are enciphered, not the 32 characters, yet
            // the parser hands back the hex text.
            std::vector<std::string> secret = {
                "sessionid", Hex(FieldCipher("sessionid", digest, nonce, Unhex(id))),
                "sshusername", Hex(FieldCipher("sshusername", digest, nonce, user)),
                "sshpassword", Hex(FieldCipher("sshpassword", digest, nonce, password)),
                "sshkey", Hex(FieldCipher("sshkey", digest, nonce, key)),
            };
            fields.insert(fields.end(), secret.begin(), secret.end());

            ASSERT_EQ(Parse(fields), HspRequestOutcome::Reconnect) << Errors().size();
            EXPECT_EQ(std::string(m_request.sessionId), id);
            EXPECT_EQ(Bytes(m_request.sshUserName, m_request.sshUserNameLength), user);
            EXPECT_EQ(Bytes(m_request.sshPassword, m_request.sshPasswordLength), password);
            EXPECT_EQ(Bytes(m_request.sshKey.Data(), m_request.sshKeyLength), key);
            // The server's nonce has the length of the client's, so nonceLength serves for both.
            // It must differ from the client's, or the proxy would merely echo it.
            std::string serverNonce = Bytes(m_request.serverNonce, m_request.nonceLength);
            EXPECT_EQ(serverNonce.size(), nonceLength);
            EXPECT_NE(serverNonce, nonce);
            // serverCheck holds all 20 bytes even when the client sent 16; checkLength keeps the
            // client's size.
            EXPECT_EQ(Bytes(m_request.serverCheck, 20), EncryptionCheck(serverNonce, digest));
            EXPECT_EQ(m_request.checkLength, static_cast<int>(checkLength));
        }
    }
}

TEST_F(HspRequestParserTest, EncryptedSshRequestNeedsNoTls)
{
    // tls is not touched here: the request's own encryption is enough for a host that is refused
    // over a clear connection.
    m_service.SetPassword("password1");
    std::vector<std::string> fields = EncryptedFields("password1", Unhex("0102030405060708"));
    // Index 1 holds the host value, which EncryptedFields sets to the telnet host.
    fields[1] = "10.1.2.4:22";
    EXPECT_EQ(Parse(fields), HspRequestOutcome::Connect);
    EXPECT_EQ(m_request.errorStatus, HSP_OK);
}

TEST_F(HspRequestParserTest, DebugLineShowsLengthsButNoSecrets)
{
    EXPECT_EQ(Parse({"host", "10.1.2.3:23", "sessionid", "0123456789abcdef0123456789abcdef", "reconnect", "1b5b",
                     "sshusername", "726f6f74", "sshpassword", "7365637265742d7061737377", "termtype", "vt\x1b[2J"}),
              HspRequestOutcome::Reconnect);
    std::vector<std::string> debug = m_log.TextsAt(LOG_DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    const std::string& line = debug[0];
    // The reconnect data is logged with its byte count and as hex, so its escape byte can't act on
    // a terminal that shows the log.
    EXPECT_EQ(line.rfind("10.0.0.9:4000-7: HSP request for 10.1.2.3:23, ver: 1, cold: 0, disc: 0. reconn (2): "
                         "'1b5b', id: '#",
                         0),
              0u)
        << line;
    // sshu gives the 4 bytes of the user name, but sshp is 1 although the password has 12, so not
    // even its length is given away. The escape byte in termtype is replaced by a question mark.
    EXPECT_NE(line.find("', idmode: 0, enc: 0, nonce: 0, check: 0, term: vt?[2J, cols: 0, rows: 0, sshu: 4, sshp: 1, "
                        "sshk: 0"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos);
}

TEST_F(HspRequestParserTest, ResetWipesEverythingTheRequestHeld)
{
    Store({"host", "10.1.2.3:23", "sshpassword", "41424344", "sshkey", "0102", "sessionid", "abc", "hspver", "2"});
    m_request.Reset();
    EXPECT_EQ(m_request.sshPasswordLength, 0);
    // A zero length alone would not show that the password is gone from memory, so its first byte,
    // 0x41 before the reset, is read as well.
    EXPECT_EQ(m_request.sshPassword[0], 0);
    EXPECT_TRUE(m_request.sshKey.Empty());
    EXPECT_EQ(m_request.sshKeyLength, 0);
    EXPECT_FALSE(m_request.HasSessionId());
    EXPECT_EQ(m_request.host[0], '\0');
    // Reset restores the default of 1 and not 0, so a reused request without hspver is again taken
    // as version 1.
    EXPECT_EQ(m_request.hspVersion, 1);
}

}  // namespace
