/*
 * Drives CHttpRequest the way a connection would and checks what it reports afterwards. Feed
 * starts a request with Begin, copies bytes into the space Room offers, hands them over with
 * Received and calls Finish once the state is Complete; the tests then read the getters. Several
 * tests repeat the same text with different piece sizes, because the outcome must not depend on
 * where a read happens to end. The static helpers ParseHttpMethod, MethodName and FindHeaderEnd
 * are checked without a request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "web/HttpRequest.h"

namespace {

using State = CHttpRequest::State;
using Refusal = CHttpRequest::Refusal;

// Feeds the bytes in pieces of at most `step` bytes, as reads would deliver
// them, until the request is complete or refused; completes it.
State Feed(CHttpRequest& request, const std::string& bytes, size_t step = 1u << 20)
{
    // Begin comes first on each call, so a test can feed the same object twice and expect the
    // second request to start afresh.
    request.Begin();
    State state = State::NeedMore;
    // Bytes left after the state changes are not delivered. A text that runs out first leaves
    // NeedMore as the result.
    for (size_t offset = 0; offset < bytes.size() && state == State::NeedMore;) {
        int room = 0;
        char* target = request.Room(&room);
        if (!target)
            return State::Refused;
        // A piece is the smallest of the step, the bytes left and the room offered: with step 7
        // and 3 bytes left, at most 3 are copied.
        size_t count = std::min({step, bytes.size() - offset, static_cast<size_t>(room)});
        memcpy(target, bytes.data() + offset, count);
        offset += count;
        state = request.Received(static_cast<int>(count));
    }
    // Finish runs before a test reads the getters, and is skipped for a refused or incomplete
    // request.
    if (state == State::Complete)
        request.Finish();
    return state;
}

TEST(HttpRequest, ParsesRequestLinePathQueryAndFields)
{
    CHttpRequest request;
    ASSERT_EQ(Feed(request, "GET /main.html?x=1&y=a+b%21 HTTP/1.1\r\nHost: example:8080\r\n\r\n"), State::Complete);
    EXPECT_EQ(request.GetMethod(), 1);
    EXPECT_STREQ(request.GetPath(), "/main.html");
    // The target keeps its raw form while the fields are decoded: y=a+b%21 becomes "y=a b!", since
    // + is a blank and %21 an exclamation mark.
    EXPECT_STREQ(request.GetTarget(), "/main.html?x=1&y=a+b%21");
    ASSERT_EQ(request.GetFieldCount(), 2);
    EXPECT_STREQ(request.GetField(0), "x=1");
    EXPECT_STREQ(request.GetField(1), "y=a b!");
    EXPECT_STREQ(request.FieldValue("y"), "a b!");
    // FindField takes the name with its equals sign and returns the entire field, whereas
    // FieldValue takes the bare name and returns what follows the sign.
    EXPECT_STREQ(request.FindField("x="), "x=1");
    EXPECT_EQ(request.FindField("z="), nullptr);
    EXPECT_STREQ(request.GetHost(), "example");
    EXPECT_STREQ(request.GetHostHeader(), "example:8080");
    EXPECT_EQ(request.GetIfModifiedSince(), -1);
    // HTTP/1.1 alone does not keep the connection; a header has to ask for it.
    EXPECT_FALSE(request.KeepAlive());
}

TEST(HttpRequest, MethodsAreMatchedByPrefixInAnyCase)
{
    // GETX counts as GET because the method name is compared as a prefix. OPTIONS and the empty
    // text match nothing and give 0.
    struct Case {
        const char* text;
        int method;
    } cases[] = {{"GET", 1}, {"get", 1}, {"GETX", 1}, {"POST", 3}, {"PUT", 2},     {"HEAD", 4},
                 {"CONNECT", 5}, {"TRACE", 6}, {"PURGE", 7}, {"OPTIONS", 0}, {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(CHttpRequest::ParseHttpMethod(c.text), c.method) << c.text;
    EXPECT_STREQ(CHttpRequest::MethodName(3), "POST");
    EXPECT_STREQ(CHttpRequest::MethodName(99), "NONE");
}

TEST(HttpRequest, PostTakesItsFieldsFromTheBodyCutAtContentLength)
{
    CHttpRequest request;
    std::string body = "a=1&HTTPPASS=secret";
    // The body is 19 bytes long and a second request follows it directly. With step 4096 both can
    // arrive in one piece, so the last field must end at byte 19 and not run on into "GET /next".
    std::string text = "POST /form.html?q=query HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body + "GET /next HTTP/1.1\r\n\r\n";
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
        ASSERT_EQ(Feed(request, text, step), State::Complete) << step;
        EXPECT_EQ(request.GetMethod(), 3);
        ASSERT_EQ(request.GetFieldCount(), 2) << step;
        EXPECT_STREQ(request.GetField(0), "a=1");
        EXPECT_STREQ(request.GetField(1), "HTTPPASS=secret");
        // The query of the target gives no fields for this POST.
        EXPECT_EQ(request.FindField("q="), nullptr);
    }
}

TEST(HttpRequest, KeepAliveHeaders)
{
    // The first of Connection and Proxy-Connection decides, as the last two rows show. Keep-Alive
    // sets just the seconds: without it a kept connection gets 299, and a connection that is not
    // kept reports 0.
    struct Case {
        const char* headers;
        bool keepAlive;
        int seconds;
    } cases[] = {
        {"Connection: keep-alive\r\n", true, 299},
        {"Connection: Keep-Alive\r\nKeep-Alive: 5\r\n", true, 5},
        // "Keep-Alive:" counts whatever its place beside "Connection:".
        {"Keep-Alive: 5\r\nConnection: keep-alive\r\n", true, 5},
        {"Keep-Alive: 7\r\nProxy-Connection: keep-alive\r\n", true, 7},
        {"Keep-Alive: 5\r\nConnection: close\r\n", false, 0},
        {"Keep-Alive: 5\r\n", false, 0},
        {"Connection: close\r\n", false, 0},
        {"Proxy-Connection: keep-alive\r\nConnection: close\r\n", true, 299},
        {"Connection: close\r\nProxy-Connection: keep-alive\r\n", false, 0},
    };
    for (const Case& c : cases) {
        CHttpRequest request;
        ASSERT_EQ(Feed(request, std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n"), State::Complete);
        EXPECT_EQ(request.KeepAlive(), c.keepAlive) << c.headers;
        EXPECT_EQ(request.KeepAliveSeconds(), c.seconds) << c.headers;
    }
}

TEST(HttpRequest, HeaderNamesIgnoreCaseAndOnlyTheFirstCounts)
{
    CHttpRequest request;
    ASSERT_EQ(Feed(request, "GET /a HTTP/1.0\r\nif-modified-since:   Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                            "If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\nHOST: one\r\nHost: two\r\n"
                            "Origin: http://one\r\n\r\n"),
              State::Complete);
    // The first date wins, with its extra leading blanks skipped; the second, a day later, would
    // give 784198177.
    EXPECT_EQ(request.GetIfModifiedSince(), 784111777);
    EXPECT_STREQ(request.GetHost(), "one");
    EXPECT_STREQ(request.GetOrigin(), "http://one");
    // The same object is fed again, so -1 also shows that the date of the previous request is
    // gone.
    ASSERT_EQ(Feed(request, "GET /a HTTP/1.0\r\nIf-Modified-Since: yesterday\r\n\r\n"), State::Complete);
    EXPECT_EQ(request.GetIfModifiedSince(), -1);
}

TEST(HttpRequest, AuthorizationIsCutIntoDigestParameters)
{
    CHttpRequest request;
    ASSERT_EQ(Feed(request, "GET /x HTTP/1.1\r\nAuthorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", "
                            "uri=\"/x\", response=\"abc\", qop=auth, nc=00000001, cnonce=\"c\"\r\n\r\n"),
              State::Complete);
    ASSERT_TRUE(request.HasAuthorization());
    // Quoted values lose their quotes and bare ones such as qop=auth are taken as they are. A
    // parameter that was not sent is null rather than an empty text.
    const DigestParams& digest = request.GetDigest();
    EXPECT_STREQ(digest.username, "u");
    EXPECT_STREQ(digest.uri, "/x");
    EXPECT_STREQ(digest.qop, "auth");
    EXPECT_STREQ(digest.nc, "00000001");
    EXPECT_EQ(digest.opaque, nullptr);
}

TEST(HttpRequest, ARequestLineWithoutVersionHasAnEmptyTarget)
{
    // A missing version is no ground for refusal: such requests complete with an empty target. In
    // "GET /HTTP/x" no blank stands before "HTTP/", so that is not taken for a version either.
    struct Case {
        const char* text;
        int method;
        const char* target;
    } cases[] = {
        {"GET /main.html\r\n\r\n", 1, ""},
        {"GET\r\n\r\n", 1, ""},
        {"GET /HTTP/x\r\n\r\n", 1, ""},
        {"\r\n\r\n", 0, ""},
        // The target ends at the blank before the last "HTTP/", in any case.
        {"GET /a/HTTP/b http/1.0\r\n\r\n", 1, "/a/HTTP/b"},
        {"GET /a HTTP/1.1 extra\r\n\r\n", 1, "/a"},
        {"GET HTTP/1.1\r\n\r\n", 1, ""},
    };
    for (const Case& c : cases) {
        // Single bytes spread the closing \r\n\r\n over four reads, while the large step can
        // deliver the text in one.
        for (size_t step : {size_t{1}, size_t{1u << 20}}) {
            CHttpRequest request;
            ASSERT_EQ(Feed(request, c.text, step), State::Complete) << c.text;
            EXPECT_EQ(request.GetMethod(), c.method) << c.text;
            EXPECT_STREQ(request.GetTarget(), c.target) << c.text;
        }
    }
}

TEST(HttpRequest, RefusesRequestsOutsideItsBounds)
{
    // This header never reaches its blank line, so the size bound has to stop it.
    std::string hugeHeader = "GET / HTTP/1.1\r\nX-Filler: " + std::string(CHttpRequest::kMaxHeaderBytes, 'a');
    // With its leading slash the target is kPathSize + 1 characters long.
    std::string longTarget = "GET /" + std::string(CHttpRequest::kPathSize, 'p') + " HTTP/1.1\r\n\r\n";
    // The bad lengths are refused on the header alone, as no body is sent. Text that is not a
    // plain number is BadContentLength, an empty value included, while twenty digits are a number
    // that is too large and must not wrap to a small one. The row with the zero byte passes an
    // explicit length, because the string would otherwise end at "/a".
    struct Case {
        std::string text;
        Refusal refusal;
    } cases[] = {
        {hugeHeader, Refusal::HeaderTooLarge},
        {longTarget, Refusal::TargetTooLong},
        {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", Refusal::BadContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", Refusal::BadContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", Refusal::BadContentLength},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Refusal::BadContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", Refusal::ContentTooLarge},
        {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(CHttpRequest::kMaxContentLength + 1) + "\r\n\r\n",
         Refusal::ContentTooLarge},
        {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 22), Refusal::ZeroByte},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Refusal::ChunkedBody},
    };
    for (const Case& c : cases) {
        for (size_t step : {size_t{1}, size_t{1000}, size_t{1u << 20}}) {
            CHttpRequest request;
            EXPECT_EQ(Feed(request, c.text, step), State::Refused) << c.text.substr(0, 40) << " step " << step;
            // Feed also returns Refused when Room gives null, so the reason held by the request is
            // checked apart from the state.
            EXPECT_EQ(request.GetRefusal(), c.refusal) << c.text.substr(0, 40);
        }
    }
}

TEST(HttpRequest, AcceptsTheLargestHeaderAndBodyWithinBounds)
{
    std::string body(CHttpRequest::kMaxContentLength, 'b');
    // Replacing two characters by two keeps the size at exactly kMaxContentLength. Without an &
    // the body forms one field as long as itself.
    body.replace(0, 2, "a=");
    CHttpRequest request;
    ASSERT_EQ(Feed(request, "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                   65536),
              State::Complete);
    ASSERT_EQ(request.GetFieldCount(), 1);
    EXPECT_EQ(strlen(request.GetField(0)), body.size());

    std::string header = "GET / HTTP/1.1\r\nX: ";
    // The text before the filler has 19 bytes, the filler kMaxHeaderBytes - 27 and the closing
    // line ends 4, which makes kMaxHeaderBytes - 4 in total.
    header += std::string(CHttpRequest::kMaxHeaderBytes - header.size() - 8, 'h') + "\r\n\r\n";
    ASSERT_EQ(Feed(request, header, 100), State::Complete);
}

TEST(HttpRequest, HeaderEndedByBareLineFeedsIsNeverRecognised)
{
    CHttpRequest request;
    EXPECT_EQ(Feed(request, "GET / HTTP/1.1\n\n"), State::NeedMore);
    // 0 means that no end was found. For the 18 bytes of the next text the result is 17, the index
    // of the last line feed.
    EXPECT_EQ(CHttpRequest::FindHeaderEnd("GET / HTTP/1.1\n\n", 16), 0);
    EXPECT_EQ(CHttpRequest::FindHeaderEnd("GET / HTTP/1.1\r\n\r\n", 18), 17);
}

TEST(HttpRequest, KeepsTheFirst255FieldsAndTheFirst100Lines)
{
    std::string query;
    // Fields f0 to f299 are sent and f0 to f254 kept; the surplus is dropped without refusing the
    // request.
    for (int i = 0; i < 300; ++i)
        query += (i ? "&f" : "f") + std::to_string(i) + "=v";
    std::string lines;
    for (int i = 0; i < 150; ++i)
        lines += "X-" + std::to_string(i) + ": y\r\n";
    CHttpRequest request;
    // Content-Length stands before the 150 filler lines so that it is among the lines kept. Host
    // follows them, is dropped and reads as empty.
    ASSERT_EQ(Feed(request, "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(query.size()) + "\r\n" + lines +
                                "Host: late\r\n\r\n" + query),
              State::Complete);
    EXPECT_EQ(request.GetFieldCount(), 255);
    EXPECT_STREQ(request.GetField(254), "f254=v");
    EXPECT_EQ(request.GetLineCount(), 100);
    EXPECT_STREQ(request.GetHost(), "");
}

TEST(HttpRequest, ABufferReusedForTheNextRequestKeepsNothingOfTheLast)
{
    CHttpRequest request;
    // This request sets what the next one leaves out: a field, a body length, keep-alive and a
    // digest parameter. Whatever of these shows after the second Feed is a leftover.
    ASSERT_EQ(Feed(request, "POST /a?x=1 HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n"
                            "Authorization: Digest username=\"u\"\r\n\r\nb=2"),
              State::Complete);
    ASSERT_EQ(Feed(request, "GET /b HTTP/1.1\r\n\r\n"), State::Complete);
    EXPECT_STREQ(request.GetPath(), "/b");
    EXPECT_EQ(request.GetFieldCount(), 0);
    EXPECT_EQ(request.GetContentLength(), 0);
    EXPECT_FALSE(request.HasAuthorization());
    EXPECT_EQ(request.GetDigest().username, nullptr);
    EXPECT_FALSE(request.KeepAlive());
}

TEST(HttpRequest, LogTextsMaskPasswordsAndTheQuery)
{
    CHttpRequest request;
    std::string body = "HTTPPASS=p1&PROXYPASSPHRASE=p2&CONFIGDATA=p3&CRYPTOOUT=p4&name=visible";
    ASSERT_EQ(Feed(request, "POST /x?HTTPPASS=q1 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body),
              State::Complete);
    char text[1024];
    request.FormatFormDataForLog(text, sizeof text);
    // The mask is eight asterisks whatever the length of the value, so it does not tell that p1
    // has two characters. The field called name shows that masking goes by field name.
    EXPECT_STREQ(text, "HTTPPASS=********&PROXYPASSPHRASE=********&CONFIGDATA=********&CRYPTOOUT=********"
                       "&name=visible");
    request.FormatHeaderForLog(text, sizeof text);
    EXPECT_EQ(std::string(text).find("q1"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("POST /x?*** HTTP/1.1"), std::string::npos) << text;
    // A size of 12 leaves room for 11 characters and the terminating zero, exactly the length of
    // the expected text.
    request.FormatHeaderForLog(text, 12);
    EXPECT_STREQ(text, "POST /x?***");
    // A blank inside the query does not end the masked part.
    ASSERT_EQ(Feed(request, "GET /x?HTTPPASS=a b HTTP/1.1\r\n\r\n"), State::Complete);
    request.FormatHeaderForLog(text, sizeof text);
    // The mask runs up to the blank before HTTP/1.1, and the closing line ends are kept.
    EXPECT_STREQ(text, "GET /x?*** HTTP/1.1\r\n\r\n");
}

}  // namespace
