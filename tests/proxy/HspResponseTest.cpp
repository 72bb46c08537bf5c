/*
 * Runs BuildHspResponse on hand-filled requests and compares the reply text with values recomputed
 * by the helpers of HspTestSupport.h. A test adjusts m_request, gets the frame from Build and
 * usually passes it to Body, which checks the header and returns the text behind it. The session
 * ID buffer is shared with the builder, which may replace its content, so tests look at
 * m_sessionId after the call as well as at the reply.
 */
#include "proxy/HspResponse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HspTestSupport.h"
#include "TestSupport.h"
#include "proxy/HspRequest.h"

namespace {

using hsp_test::Checksum;
using hsp_test::FieldCipher;
using hsp_test::Hex;
using hsp_test::Unhex;

const char kOwnId[] = "0123456789abcdef0123456789abcdef";
const char kFreshId[] = "fedcba9876543210fedcba9876543210";

class HspResponseTest : public testing::Test {
protected:
    HspResponseTest() { strcpy(m_sessionId, kOwnId); }

    // Returns the frame, or an empty string when the builder reports a length of zero or less, so
    // tests compare with "" to see a refusal.
    std::string Build(size_t capacity = 4000)
    {
        // The extra byte behind the capacity is a guard that must keep its 0x7f; it also leaves
        // one byte to check when the capacity is 0.
        std::vector<char> buffer(capacity + 1, '\x7f');
        HspSessionView session{&m_log, "10.0.0.9:4000-7", m_sessionId, sizeof m_sessionId};
        int length = BuildHspResponse(m_request, session, Digest(), m_randomId, buffer.data(), capacity);
        EXPECT_EQ(buffer[capacity], '\x7f') << "nothing is written past the capacity";
        return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
    }
    // Checks magic, length and checksum of a reply and returns its body.
    std::string Body(const std::string& frame, const std::string& magic = "*HSP")
    {
        // The header takes 42 bytes: 4 of magic, 6 length digits and 32 checksum characters. The
        // early return keeps the substr calls below from throwing on a shorter frame.
        EXPECT_GE(frame.size(), 42u);
        if (frame.size() < 42)
            return "";
        EXPECT_EQ(frame.substr(0, 4), magic);
        // The length field counts what follows the first 10 bytes, checksum included: a 50-byte
        // body gives 000082 in a frame of 92 bytes.
        EXPECT_EQ(std::stoul(frame.substr(4, 6)), frame.size() - 10);
        std::string body = frame.substr(42);
        EXPECT_EQ(frame.substr(10, 32), Checksum(magic, body));
        return body;
    }
    void MakeEncrypted(int sessionIdMode, int checkLength)
    {
        m_request.encryption = 1;
        m_request.sessionIdMode = sessionIdMode;
        m_request.nonceLength = 8;
        memcpy(m_request.clientNonce, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
        memcpy(m_request.serverNonce, "\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8", 8);
        m_request.checkLength = checkLength;
        // All 20 bytes, c0 to d3, are filled even when checkLength is 16, so a reply that carries
        // too many of them shows up.
        for (int i = 0; i < 20; ++i)
            m_request.serverCheck[i] = static_cast<unsigned char>(0xc0 + i);
    }
    const unsigned char* Digest() const { return reinterpret_cast<const unsigned char*>(m_digest.data()); }

    HspRequest m_request;
    // Holds 32 hex digits and the terminating null. The builder gets this very buffer and its
    // size, so a new ID appears here.
    char m_sessionId[33];
    std::string m_digest = hsp_test::Sha1("proxy password");
    test_support::RecordingLog m_log{LOG_DEBUG};
    HspRandomIdSource m_randomId = [](char* output) {
        strcpy(output, kFreshId);
        return 1;
    };
};

TEST_F(HspResponseTest, ReplyCarriesStatusSessionIdErrorStatusAndVersion)
{
    struct Case {
        HspErrorStatus errorStatus;
        const char* status;
    } cases[] = {
        {HSP_OK, "1"}, {HSP_NEW_SESSION, "1"}, {HSP_NEW_TARGET, "1"},
        {HSP_UNKNOWN_HOST_ADDRESS, "0"}, {HSP_CONNECTION_REJECTED, "0"}, {HSP_SSH_OVER_CLEAR_CONNECTION, "0"},
    };
    // A new session and a new target still count as success with status 1, while the error status
    // is passed on as its number.
    for (const Case& c : cases) {
        m_request.errorStatus = c.errorStatus;
        EXPECT_EQ(Body(Build()), std::string("hspver;2;status;") + c.status + ";sessionid;" + kOwnId +
                                     ";errorstatus;" + std::to_string(c.errorStatus) + ";quillarchversion;4.0.1");
    }
    EXPECT_STREQ(m_sessionId, kOwnId);
}

TEST_F(HspResponseTest, ReplyAnswersInTheFlavourOfItsRequest)
{
    m_request.flavour = HspFlavour::Sha1;
    EXPECT_EQ(Body(Build(), "*HS4").substr(0, 16), "hspver;2;status;");
}

TEST_F(HspResponseTest, SuccessfulEncryptedReplyProvesThePasswordAndHidesANewSessionId)
{
    // Both lengths run through one fixture, so the ID and the log are reset first: the previous
    // pass left kFreshId behind and one info entry.
    for (int checkLength : {16, 20}) {
        strcpy(m_sessionId, kOwnId);
        m_log.Clear();
        MakeEncrypted(0, checkLength);
        std::string body = Body(Build());
        std::string serverNonce = "\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8";
        // The cipher works on the 16 raw bytes of the ID, not on its 32 hex digits; the result is
        // written as hex again.
        std::string idText = Hex(FieldCipher("sessionid", m_digest, serverNonce, Unhex(kFreshId)));
        std::string check = Hex(std::string(reinterpret_cast<char*>(m_request.serverCheck), 20).substr(0, checkLength));
        EXPECT_EQ(body, "hspver;2;status;1;sessionid;" + idText + ";errorstatus;0;quillarchversion;4.0.1"
                        ";encryption;1;nonce;a1a2a3a4a5a6a7a8;encryptioncheck;" + check);
        EXPECT_STREQ(m_sessionId, kFreshId) << "the session has its new ID";
        // Must stop the test on failure, because the next lines index the first entry.
        ASSERT_EQ(m_log.TextsAt(LOG_INFO).size(), 1u);
        EXPECT_EQ(m_log.TextsAt(LOG_INFO)[0].rfind("10.0.0.9:4000-7: Changing sessionid to #", 0), 0u);
        EXPECT_EQ(m_log.TextsAt(LOG_INFO)[0].find(kFreshId), std::string::npos);
    }
}

TEST_F(HspResponseTest, ClientChosenIdIsKeptButStillEnciphered)
{
    MakeEncrypted(1, 20);
    std::string body = Body(Build());
    std::string idText = Hex(FieldCipher("sessionid", m_digest, "\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8", Unhex(kOwnId)));
    // The semicolons on both sides make the whole field value match, not just a part of a longer
    // one.
    EXPECT_NE(body.find(";sessionid;" + idText + ";"), std::string::npos) << body;
    EXPECT_STREQ(m_sessionId, kOwnId);
}

TEST_F(HspResponseTest, EncryptedRequestWithAnErrorGetsAPlainReply)
{
    MakeEncrypted(0, 20);
    m_request.errorStatus = HSP_ENCRYPTION_PASSWORD_FAILURE;
    // Comparing the whole body also proves that no encryption, nonce or check field follows the
    // version, and that the ID is sent in clear.
    EXPECT_EQ(Body(Build()), std::string("hspver;2;status;0;sessionid;") + kOwnId +
                                 ";errorstatus;17;quillarchversion;4.0.1");
    EXPECT_STREQ(m_sessionId, kOwnId);
}

TEST_F(HspResponseTest, ReplyThatDoesNotFitOrHasNoNewIdIsNotBuilt)
{
    std::string whole = Build();
    ASSERT_FALSE(whole.empty());
    // The builder needs one byte of capacity beyond the reply's length, so a capacity equal to the
    // length is already refused.
    EXPECT_EQ(Build(whole.size() + 1), whole);
    EXPECT_EQ(Build(whole.size()), "");
    EXPECT_EQ(Build(10), "");
    EXPECT_EQ(Build(0), "");

    // With the default capacity the reply would fit, so only the failing ID source can stop it;
    // the session must then keep its old ID.
    MakeEncrypted(0, 20);
    m_randomId = [](char* output) {
        output[0] = '\0';
        return 0;
    };
    EXPECT_EQ(Build(), "");
    EXPECT_STREQ(m_sessionId, kOwnId);
}

}  // namespace
