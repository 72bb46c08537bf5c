// The resumption's own state and choices, without a session: which
// reconnect string a resumed session sends, when a returning client's nonce
// counts as reused, the nonce the older session takes over with the
// handshake, and the attach and reconnection count of hand-overs.

#include "proxy/SessionResumption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

void SetReconnect(HspRequest& request, const std::string& text)
{
    memcpy(request.reconnect, text.data(), text.size());
    request.reconnectLength = static_cast<int>(text.size());
}

void SetNonce(HspRequest& request, const std::string& nonce, int encryption)
{
    memset(request.clientNonce, 0, sizeof request.clientNonce);
    memcpy(request.clientNonce, nonce.data(), nonce.size());
    request.nonceLength = static_cast<int>(nonce.size());
    request.encryption = encryption;
}

TEST(SessionResumptionTest, ReconnectStringOfTheClientGoesBeforeTheConfiguredOne)
{
    struct Case {
        const char* name;
        bool withRequest;  // false: the handshake is already gone
        std::string client;
        const char* configured;  // null: the host service configures none
        std::string expected;
        const char* source;
    } cases[] = {
        {"client only", true, "RC", nullptr, "RC", "client"},
        {"client over configured", true, "RC", "CFG", "RC", "client"},
        {"configured when the client sends none", true, "", "CFG", "CFG", "config"},
        {"configured without a handshake", false, "", "CFG", "CFG", "config"},
        {"none at all", true, "", nullptr, "", "config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HspRequest request;
        SetReconnect(request, c.client);
        const unsigned char* configured = reinterpret_cast<const unsigned char*>(c.configured);
        int configuredLength = c.configured ? static_cast<int>(strlen(c.configured)) : 0;
        const unsigned char* bytes = nullptr;
        const char* source = "";
        int length = CSessionResumption::ChooseReconnectString(c.withRequest ? &request : nullptr, configured,
                                                               configuredLength, &bytes, &source);
        ASSERT_EQ(length, static_cast<int>(c.expected.size()));
        EXPECT_STREQ(source, c.source);
        if (length > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)), c.expected);
        }
    }
}

TEST(SessionResumptionTest, OnlyAnEncryptedRequestWithTheKeptNonceReusesIt)
{
    const std::string kept = "0123456789abcdef";
    struct Case {
        const char* name;
        std::string nonce;
        int encryption;
        bool reused;
    } cases[] = {
        {"same nonce, encrypted", kept, 1, true},
        {"same nonce, not encrypted", kept, 0, false},
        {"one byte differs", "0123456789abcdeF", 1, false},
        {"shorter nonce with the same start", kept.substr(0, 8), 1, false},
    };
    CSessionResumption resumption(nullptr);
    HspRequest first;
    SetNonce(first, kept, 1);
    resumption.KeepClientNonce(first);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HspRequest request;
        SetNonce(request, c.nonce, c.encryption);
        EXPECT_EQ(resumption.ReusesClientNonce(request), c.reused);
    }
}

TEST(SessionResumptionTest, NoKeptNonceIsNeverReused)
{
    CSessionResumption fresh(nullptr);
    HspRequest empty;
    SetNonce(empty, "", 1);
    EXPECT_FALSE(fresh.ReusesClientNonce(empty));

    // A new host selection forgets the nonce of the session's last request.
    CSessionResumption resumption(nullptr);
    HspRequest request;
    SetNonce(request, "nonce-of-before!", 1);
    resumption.KeepClientNonce(request);
    ASSERT_TRUE(resumption.ReusesClientNonce(request));
    resumption.ForgetClientNonce();
    EXPECT_FALSE(resumption.ReusesClientNonce(request));
}

// The older session replies with the returning client's handshake: from
// then on that client's nonce is the one a later client must not repeat,
// and the older session's earlier one no longer counts.
TEST(SessionResumptionTest, OlderSessionTakesTheReturningClientsNonce)
{
    HspRequest olderRequest;
    SetNonce(olderRequest, "first-client-nnc", 1);
    HspRequest returningRequest;
    SetNonce(returningRequest, "second-client-nc", 1);
    CSessionResumption older(nullptr);
    older.KeepClientNonce(olderRequest);
    CSessionResumption returning(nullptr);
    returning.KeepClientNonce(returningRequest);

    older.TakeClientNonce(returning);
    EXPECT_TRUE(older.ReusesClientNonce(returningRequest));
    EXPECT_FALSE(older.ReusesClientNonce(olderRequest));
}

// Each client handed over counts once, and its attach ends with it; the
// count stays over later attaches that are no hand-over.
TEST(SessionResumptionTest, EveryAttachedHandOverCountsOneReconnection)
{
    CSessionResumption resumption(nullptr);
    EXPECT_FALSE(resumption.IsAttaching());
    EXPECT_EQ(resumption.GetReconnections(), 0);
    for (int handOver = 1; handOver <= 3; ++handOver) {
        resumption.BeginAttach();
        ASSERT_TRUE(resumption.IsAttaching());
        resumption.NoteClientAttached();
        EXPECT_FALSE(resumption.IsAttaching());
        EXPECT_EQ(resumption.GetReconnections(), handOver);
    }
    resumption.BeginAttach();
    resumption.EndAttach();
    EXPECT_EQ(resumption.GetReconnections(), 3);
}

}  // namespace
