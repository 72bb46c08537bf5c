/*
 * Runs the web server in this process and talks to it over loopback connections, checking digest
 * sign-in, page and download answers, refusals, time limits and how connections share the workers.
 * The fixture lays out a directory of pages, a test sets its limits and then starts the server,
 * and clients send raw request text and read back the parsed answer. An authorized request takes
 * two steps: a 401 yields a nonce, and credentials built on it go out with the next request. The
 * clock and limits are static hooks shared by the whole process, so they are cleared after each
 * fixture test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/WebServerTestSupport.h"
#include "web/WebEventLoop.h"
#include "web/WebSession.h"

namespace {

using web_test::Client;
using web_test::Credentials;
using web_test::Response;

// The page bodies differ from one another and are compared whole, so a body also tells which file
// was served.
constexpr char kMainText[] = "<html><body>MAIN PAGE</body></html>\n";
constexpr char kUnauthText[] = "<html><body>PLEASE LOG IN</body></html>\n";
// Written only outside the html directory; finding it in a body means that a path led out of the
// pages.
constexpr char kSecret[] = "TOP-SECRET-CONTENT";
constexpr char kSignInStyle[] = ".banner { background: #243b53; }\n";

// The test thread moves this while the server is running, hence the atomic. It counts seconds.
std::atomic<int64_t> g_now{0};
// A plain function, because the clock hook takes a function pointer.
int64_t TestClock()
{
    return g_now.load();
}

// Gives each test its own directory, application and port. The server is not started in SetUp,
// because some tests must first set a limit, the clock or the wizard mode.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test works on a directory
        // that was not made.
        ASSERT_TRUE(m_root.Made());
        m_app = std::make_unique<web_test::ServerApplication>(m_root.Root());
        mkdir(m_root.Path("html").c_str(), 0700);
        web_test::WriteFile(m_root.Path("html/main.html"), kMainText);
        web_test::WriteFile(m_root.Path("html/unauth.html"), kUnauthText);
        web_test::WriteFile(m_root.Path("html/wizardhost.html"), "WIZARD PAGE");
        web_test::WriteFile(m_root.Path("html/style.css"), "body { color: black; }\n");
        web_test::WriteFile(m_root.Path("html/quillarch.css"), kSignInStyle);
        // The length is given because the bytes contain zeros: built from the literal alone, the
        // string would end at the first byte and be empty.
        web_test::WriteFile(m_root.Path("html/favicon.ico"), std::string("\0\0\1\0icon", 8));
        web_test::WriteFile(m_root.Path("html/other.ico"), std::string("\0\0\1\0icon", 8));
        // One copy lies beside html and one in home, so that paths climbing out by either way have
        // a real file to hit. A 404 then comes from the path handling and not from a file that
        // does not exist.
        web_test::WriteFile(m_root.Path("secret.txt"), kSecret);
        web_test::WriteFile(m_root.Path("home/secret.txt"), kSecret);
    }

    // The server goes first, so that none of its threads is still running when the hooks change.
    // Without the resets the next test would inherit a short time limit or the fixed clock.
    void TearDown() override
    {
        m_services.reset();
        CWebSession::SetRequestTimeForTesting(0);
        CWebSession::SetClockForTesting(nullptr);
        CWebEventLoop::SetWriteStallForTesting(0);
    }

    // Starts the server on a free port with the account admin:s3cret and
    // pages from the directory; false when it does not listen.
    bool StartServer(int workers = 4, int maxPerAddress = 0)
    {
        // The port is picked before the start so that the clients know it; the server gets it
        // through the address property.
        m_port = web_test::FreeLoopbackPort();
        CPropertyStore& properties = m_app->Properties();
        properties.SetString("Web.addr", ("127.0.0.1:" + std::to_string(m_port)).c_str());
        const char account[] = "admin:s3cret";
        // The length leaves out the closing zero: sizeof is 13 for the 12 characters of the
        // account.
        properties.SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(account), sizeof account - 1);
        // The letter F makes the server take its pages from disk, so the files written in SetUp
        // are the ones served.
        properties.SetString("AntiPatterns", "F");
        properties.SetInt("Web.requestpool", workers);
        // With 0 the property stays unset and the server keeps its own cap.
        if (maxPerAddress > 0)
            properties.SetInt("Web.maxperaddress", maxPerAddress);
        m_services = std::make_unique<CWebServices>(m_app.get());
        if (!m_services->Start())
            return false;
        // Start can return before the listener is ready, so the log line is what counts. It is
        // looked for up to 100 times, 50 ms apart, which gives the server about five seconds.
        for (int i = 0; i < 100; ++i) {
            if (m_app->Log().LinesStartingWith("HTTP service started for").size() == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Asks for the target without credentials: the 401's challenge, filled
    // into credentials for that target.
    Credentials Challenge(Client& client, const std::string& target, Response* answer = nullptr)
    {
        // Keep-alive lets the same client send its authorized request after the 401.
        EXPECT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"));
        Response response = client.Read();
        // Only EXPECT works here: the ASSERT macros return without a value, which a function that
        // returns credentials cannot do.
        EXPECT_EQ(response.status, 401) << response.headerText;
        std::string storage;
        DigestParams challenge = web_test::ParseChallenge(response.Header("WWW-Authenticate"), storage);
        Credentials credentials;
        // A parameter that is missing from the challenge is a null pointer, which std::string must
        // not be given; it becomes an empty string instead.
        credentials.nonce = challenge.nonce ? challenge.nonce : "";
        credentials.opaque = challenge.opaque ? challenge.opaque : "";
        // The digest covers the uri, so a test that reuses these credentials for another target
        // has to change this field too.
        credentials.uri = target;
        if (answer)
            *answer = response;
        return credentials;
    }

    // Sends one request with the given credentials. The method and target of the request line are
    // not copied into the credentials, so the caller keeps their method, uri and nc in step with
    // it. Each line in extra must end in CR LF, since the blank line that closes the header
    // follows directly.
    Response Request(Client& client, const std::string& method, const std::string& target,
                     const Credentials& credentials, const std::string& extra = "")
    {
        EXPECT_TRUE(client.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n" +
                                credentials.Header() + extra + "\r\n"));
        // An answer to HEAD names a length but has no body, so the client must be told not to wait
        // for one.
        return client.Read(method == "HEAD");
    }

    // A GET of the target on a fresh challenge.
    Response AuthorizedGet(Client& client, const std::string& target, const std::string& extra = "")
    {
        // This costs two requests on the connection, the first of them answered with 401. The
        // nonce is new each time, so repeated calls need no counting of nc.
        Credentials credentials = Challenge(client, target);
        return Request(client, "GET", target, credentials, extra);
    }

    // Members are destroyed in reverse order: the services go before the application they point
    // to, and the directory goes last.
    test_support::TempDir m_root;
    std::unique_ptr<web_test::ServerApplication> m_app;
    std::unique_ptr<CWebServices> m_services;
    // Stays 0 until StartServer picks a port, so clients are made only after it.
    int m_port = 0;
};

// Covers the whole form of the 401: status line, page, headers and the layout of the challenge.
TEST_F(WebServerTest, ARequestWithoutCredentialsGetsTheChallengeAndTheUnauthorizedPage)
{
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    ASSERT_TRUE(client.Connected());
    Response response;
    Credentials credentials = Challenge(client, "/", &response);
    EXPECT_EQ(response.statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(response.body, kUnauthText);
    // The number is padded with blanks to seven characters: the page has 40 bytes, so two digits
    // and five blanks. A length of 0 has six blanks.
    EXPECT_EQ(response.Header("Content-length"), std::to_string(strlen(kUnauthText)) + "     ");
    EXPECT_EQ(response.Header("Server"), "Quillarch/4.0.100");
    EXPECT_EQ(response.Header("Content-Type"), "text/html");
    EXPECT_EQ(response.Header("Cache-Control"), "no-cache");
    EXPECT_NE(ParseHttpDate(response.Header("Date").c_str()), -1);
    std::string challenge = response.Header("WWW-Authenticate");
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(challenge.rfind("Digest realm=\"Dorvalin Quillarch\", qop=\"auth\", nonce=\"", 0), 0u) << challenge;
    EXPECT_EQ(credentials.nonce.size(), 64u);
    EXPECT_EQ(credentials.opaque.size(), 32u);
    // A request that carried no credentials had no nonce that could have expired, so the challenge
    // must not say stale.
    EXPECT_EQ(challenge.find("stale"), std::string::npos);
    // A second challenge carries another nonce.
    Credentials again = Challenge(client, "/");
    EXPECT_NE(again.nonce, credentials.nonce);
}

// Walks one connection through four authorized requests on a single nonce, with the count rising
// for those that use qop.
TEST_F(WebServerTest, TheRightAccountGetsThePageAndTheConnectionServesFurtherRequests)
{
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    Credentials credentials = Challenge(client, "/");
    Response response = Request(client, "GET", "/", credentials);
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.body, kMainText);
    // The same nonce with the next nc, for another page of the same connection.
    credentials.nc = "00000002";
    // Only the last part of the path picks the page, so the folders in front need not exist.
    credentials.uri = "/a/b/main.html";
    response = Request(client, "GET", "/a/b/main.html", credentials);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kMainText);
    // The older digest form without qop.
    credentials.qop = "";
    // Without qop the digest is made without nc and cnonce, so this request does not use up a
    // count of the nonce.
    credentials.uri = "/main.html";
    response = Request(client, "GET", "/main.html", credentials);
    EXPECT_EQ(response.status, 200);
    // A response digest in upper-case hexadecimal.
    credentials.qop = "auth";
    // Count 2 was used by the second request and would be refused as a replay, so this one takes
    // 3.
    credentials.nc = "00000003";
    credentials.upperCaseResponse = true;
    response = Request(client, "GET", "/main.html", credentials);
    EXPECT_EQ(response.status, 200);
}

// Without credentials, just the exact names of the style sheet and icon are open, in any folder,
// and for GET and HEAD. Another letter case, a longer name or a further path part behind the name
// falls back to the 401.
TEST_F(WebServerTest, OnlyTheSignInPagesStyleSheetAndIconAreServedWithoutCredentials)
{
    ASSERT_TRUE(StartServer());
    // The log has to exist so that the path ending in qxlog.txt would have something to show if it
    // were taken for a download.
    web_test::WriteFile(m_app->Home() + "/Quillarch.log", "log line\n");
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* type;
    } cases[] = {
        {"GET", "/quillarch.css", 200, "text/css"},
        {"GET", "/favicon.ico", 200, "image/x-icon"},
        // The sign-in page of a deeper path links them relative to it.
        {"GET", "/x/y/quillarch.css", 200, "text/css"},
        {"HEAD", "/quillarch.css", 200, "text/css"},
        {"POST", "/quillarch.css", 401, "text/html"},
        {"GET", "/QUILLARCH.CSS", 401, "text/html"},
        {"GET", "/quillarch.css.bak", 401, "text/html"},
        {"GET", "/quillarch.css/main.html", 401, "text/html"},
        {"GET", "/style.css", 401, "text/html"},
        {"GET", "/main.html", 401, "text/html"},
        {"GET", "/unauth.html", 401, "text/html"},
        {"GET", "/favicon.ico/qxlog.txt", 401, "text/html"},
        {"GET", "/", 401, "text/html"},
    };
    for (const Case& c : cases) {
        // These requests do not ask for keep-alive, so each case has its own connection.
        Client client(m_port);
        std::string method = c.method;
        ASSERT_TRUE(client.Send(method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n"));
        Response response = client.Read(method == "HEAD");
        EXPECT_EQ(response.status, c.status) << method << " " << c.target;
        EXPECT_EQ(response.Header("Content-Type"), c.type) << method << " " << c.target;
        EXPECT_EQ(response.body.find("log line"), std::string::npos) << c.target;
        // The body is compared only where there is a known text: HEAD has none and the icon is
        // checked by its type alone.
        if (c.status == 200 && method == "GET" && std::string(c.type) == "text/css") {
            EXPECT_EQ(response.body, kSignInStyle) << c.target;
        }
    }
}

// Each case takes good credentials on a fresh nonce and spoils one field, so the refusal can come
// only from that field.
TEST_F(WebServerTest, WrongOrReplayedCredentialsAreRefusedWithAFreshChallenge)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*spoil)(Credentials&);
        // True only for the right user with a wrong password; the other refusals must leave no
        // such line in the log.
        bool logsFailure;
    } cases[] = {
        {"wrong password", [](Credentials& c) { c.password = "guess"; }, true},
        {"user in other case", [](Credentials& c) { c.user = "Admin"; }, false},
        {"other realm", [](Credentials& c) { c.realm = "Other"; }, false},
        {"other opaque", [](Credentials& c) { c.opaque = "00000000000000000000000000000000"; }, false},
        {"nonce never issued", [](Credentials& c) { c.nonce = "0123456789abcdef0123456789abcdef"; }, false},
        {"digest of another path", [](Credentials& c) { c.uri = "/other.html"; }, false},
        {"qop without nc", [](Credentials& c) { c.nc = ""; }, false},
        {"qop without cnonce", [](Credentials& c) { c.cnonce = ""; }, false},
    };
    ASSERT_TRUE(StartServer());
    for (const Case& c : cases) {
        Client client(m_port);
        Credentials credentials = Challenge(client, "/main.html");
        c.spoil(credentials);
        // Cleared after the challenge, so a line found below belongs to this request and not to an
        // earlier case.
        m_app->Log().Clear();
        // A spoiled uri is sent as the credentials say, for the page's own target.
        EXPECT_TRUE(client.Send("GET /main.html HTTP/1.1\r\nConnection: keep-alive\r\n" + credentials.Header() + "\r\n"));
        Response response = client.Read();
        EXPECT_EQ(response.status, 401) << c.name;
        EXPECT_EQ(response.body, kUnauthText) << c.name;
        EXPECT_NE(response.Header("WWW-Authenticate").find("nonce=\""), std::string::npos) << c.name;
        // The comparison works both ways: it also fails when a case that should stay quiet writes
        // the line.
        EXPECT_EQ(!m_app->Log().LinesStartingWith("Authentication failed 127.0.0.1").empty(), c.logsFailure) << c.name;
    }
}

// The same nonce with the same nc is accepted once. The second sending is byte for byte the first,
// so only the server's memory of used counts can tell them apart.
TEST_F(WebServerTest, ARepeatedAuthorizationHeaderIsRefused)
{
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    Credentials credentials = Challenge(client, "/main.html");
    EXPECT_EQ(Request(client, "GET", "/main.html", credentials).status, 200);
    EXPECT_EQ(Request(client, "GET", "/main.html", credentials).status, 401);
    // Also from another connection.
    Client other(m_port);
    // The record of used counts belongs to the server and not to a connection, so a new connection
    // does not help.
    EXPECT_EQ(Request(other, "GET", "/main.html", credentials).status, 401);
    EXPECT_FALSE(m_app->Log().LinesStartingWith("Authentication replay refused 127.0.0.1").empty());
}

// Issuing a challenge must not push out the nonce of a client that has yet to answer its own.
TEST_F(WebServerTest, ANonceStaysGoodWhileManyOtherChallengesAreIssued)
{
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    Credentials credentials = Challenge(client, "/main.html");
    // Challenges for other clients, many more than any table of issued nonces would hold.
    Client crowd(m_port);
    // The crowd reads each 401 before asking again, so all the challenges have been issued before
    // the first client goes on.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(crowd.Send("GET /main.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"));
        ASSERT_EQ(crowd.Read().status, 401) << i;
    }
    Response response = Request(client, "GET", "/main.html", credentials);
    EXPECT_EQ(response.status, 200) << response.Header("WWW-Authenticate");
    // By now 1001 challenges have gone out, yet the table holds one entry: a nonce takes up room
    // once it has been used successfully.
    EXPECT_EQ(m_services->Nonces().Count(), 1u) << "only the authenticated request is remembered";
}

// Stale tells a browser to repeat the request with the new nonce without asking the user again, so
// it may be said only when the digest proves the password.
TEST_F(WebServerTest, AnExpiredNonceOfOursIsAnsweredAsStale)
{
    // Set before the hook is installed and the server started, so that no thread reads the initial
    // 0.
    g_now = 1700000000;
    CWebSession::SetClockForTesting(&TestClock);
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    Credentials credentials = Challenge(client, "/main.html");
    // One second past the lifetime, the first whole second that is surely outside it.
    g_now += CNonceTable::kLifetimeSeconds + 1;
    Response response = Request(client, "GET", "/main.html", credentials);
    EXPECT_EQ(response.status, 401);
    EXPECT_NE(response.Header("WWW-Authenticate").find(", stale=TRUE"), std::string::npos)
        << response.Header("WWW-Authenticate");
    // A nonce that was never ours (an earlier run of the server's, after a
    // restart) is stale only when the digest proves the account, with or
    // without the earlier run's opaque value; otherwise it is not.
    struct Case {
        const char* password;
        // Null keeps the opaque value of the challenge taken above.
        const char* opaque;
        bool stale;
    } cases[] = {
        {"s3cret", nullptr, true},
        {"s3cret", "ffffffffffffffffffffffffffffffff", true},
        {"wrong", nullptr, false},
        {"wrong", "ffffffffffffffffffffffffffffffff", false},
    };
    for (const Case& c : cases) {
        Credentials other = credentials;
        // This has 32 characters where an issued nonce has 64.
        other.nonce = "0123456789abcdef0123456789abcdef";
        other.password = c.password;
        if (c.opaque)
            other.opaque = c.opaque;
        response = Request(client, "GET", "/main.html", other);
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.Header("WWW-Authenticate").find(", stale=TRUE") != std::string::npos, c.stale)
            << c.password << " " << (c.opaque ? c.opaque : "-") << ": " << response.Header("WWW-Authenticate");
    }
}

// The filter acts on the connection before any request is answered, so the peer sees a close and
// not an error page.
TEST_F(WebServerTest, APeerOutsideTheFiltersIsDroppedWithoutAnswer)
{
    ASSERT_TRUE(StartServer());
    // Added while the server is running; it applies to connections that come after it.
    ASSERT_EQ(m_services->AddAccessFilter("192.168.1.0/24"), 1);
    Client client(m_port);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.ClosedWithoutAnswer());
    EXPECT_FALSE(m_app->Log()
                     .LinesStartingWith("HTTP session for 127.0.0.1")
                     .empty());
    ASSERT_EQ(m_services->AddAccessFilter("127.0.0.0/8"), 1);
    Client allowed(m_port);
    EXPECT_EQ(AuthorizedGet(allowed, "/main.html").status, 200);
}

// Each target is asked for with good credentials, so the 404 is the verdict on the path and not on
// the account.
TEST_F(WebServerTest, MissingPagesAndPathTricksServeNothingButTheNotFoundPage)
{
    ASSERT_TRUE(StartServer());
    // The full path on disk starts with a slash, so it can stand as a request target as it is.
    std::string absolute = m_root.Path("secret.txt");
    const std::string targets[] = {
        "/x/missing.html",
        "/../secret.txt",
        "/..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt",
        "/..\\secret.txt",
        "/..\\..\\secret.txt",
        "/html/../../home/secret.txt",
        absolute,
        "/C:\\secret.txt",
        "/secret%00.html",
        "/..",
        "/.%2e",
        "/secret",
        "/<script>.html",
    };
    for (const std::string& target : targets) {
        // Keep-alive ends with the 404, so every target needs a new connection.
        Client client(m_port);
        Response response = AuthorizedGet(client, target);
        EXPECT_EQ(response.status, 404) << target;
        EXPECT_EQ(response.body.find(kSecret), std::string::npos) << target;
        // The page names the path, escaped; keep-alive is off after it.
        EXPECT_EQ(response.body.find("<script>"), std::string::npos) << target;
        EXPECT_NE(response.body.find("Error 404 - page not found"), std::string::npos) << target;
    }
}

// Control characters sent in a path must not be able to begin a new log line or steer a terminal
// that shows the log.
TEST_F(WebServerTest, ARefusedPathIsLoggedWithItsControlCharactersEscaped)
{
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    // The lone CR does not end the request line, so it reaches the server as part of the path. The
    // C++ escape for the ESC byte stops at the bracket, which is no hexadecimal digit.
    const std::string target = "/x\r2026-01-01 CRITICAL forged\x1b[2J..\\a.html";
    Response response = AuthorizedGet(client, target);
    EXPECT_EQ(response.status, 404);
    auto lines = m_app->Log().LinesStartingWith("HTTP request for");
    // Exactly one line: the CR in the path has not split the entry in two.
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected =
        "HTTP request for '/x\\r2026-01-01 CRITICAL forged\\x1B[2J..\\\\a.html' refused from 127.0.0.1:";
    // CR is written as a backslash and r, ESC as a backslash and x1B, and the single backslash of
    // the path is doubled. Only the start is compared, because the reason follows it.
    EXPECT_EQ(lines[0].text.substr(0, expected.size()), expected);
    // The whole line is searched here, so the part behind the compared start must be clear of raw
    // control characters too.
    EXPECT_EQ(lines[0].text.find_first_of("\r\n\x1b"), std::string::npos);
}

TEST_F(WebServerTest, StyleSheetsAndImagesAnswerUnchangedWhenNotModified)
{
    ASSERT_TRUE(StartServer());
    char later[64];
    // An hour ahead is later than the time of files written a moment ago, so they count as not
    // modified.
    FormatHttpDate(static_cast<int64_t>(time(nullptr)) + 3600, later, sizeof later);
    std::string since = std::string("If-Modified-Since: ") + later + "\r\n";
    for (const char* target : {"/style.css", "/other.ico"}) {
        Client client(m_port);
        Response response = AuthorizedGet(client, target, since);
        EXPECT_EQ(response.statusLine, "HTTP/1.1 304 Unchanged") << target;
        EXPECT_EQ(response.Header("Content-length"), "0      ") << target;
        char byte;
        // A 304 has no body, so no byte may follow the header within 300 ms.
        EXPECT_EQ(client.ReadSome(&byte, 1, 300), -1) << target;
    }
    // An HTML page ignores the date and is sent in full, although its file is just as old as the
    // others.
    Client page(m_port);
    Response response = AuthorizedGet(page, "/main.html", since);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kMainText);
    Client old(m_port);
    // One second after the epoch is older than the file, so the style sheet counts as changed and
    // comes whole.
    response = AuthorizedGet(old, "/style.css", "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "text/css");
}

// All three requests use one connection, because a body sent by mistake would show up as the start
// of the next answer.
TEST_F(WebServerTest, HeadGetsTheHeaderOfTheAnswerWithoutItsBody)
{
    ASSERT_TRUE(StartServer());
    web_test::WriteFile(m_app->Home() + "/Quillarch.log", "log line\n");
    Client client(m_port);
    Credentials credentials = Challenge(client, "/main.html");
    // The method is part of the digest, so credentials for GET would not fit a HEAD request.
    credentials.method = "HEAD";
    Response response = Request(client, "HEAD", "/main.html", credentials);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-length"), std::to_string(strlen(kMainText)) + "     ");
    credentials.nc = "00000002";
    credentials.uri = "/qxlog.txt";
    response = Request(client, "HEAD", "/qxlog.txt", credentials);
    EXPECT_EQ(response.status, 200);
    // The header announces chunks as it would for GET, but neither a chunk nor the end marker
    // follows.
    EXPECT_EQ(response.Header("Transfer-Encoding"), "chunked");
    // Nothing follows either header: the next answer comes next.
    credentials.method = "GET";
    credentials.nc = "00000003";
    credentials.uri = "/main.html";
    response = Request(client, "GET", "/main.html", credentials);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kMainText);
}

// The file is larger than two chunks, so the test sees full chunks, a shorter last one and the end
// marker.
TEST_F(WebServerTest, TheLogDownloadIsSentInChunksOfTheFileReadAsText)
{
    ASSERT_TRUE(StartServer());
    // Each line has 100 characters, its newline included. There is no CR, so reading as text
    // leaves the content unchanged.
    std::string plain(20000, 'x');
    for (size_t i = 99; i < plain.size(); i += 100)
        plain[i] = '\n';
    web_test::WriteFile(m_app->Home() + "/Quillarch.log", plain);
    Client client(m_port);
    // The folder does not matter for a download, and neither does the case of its name.
    Response response = AuthorizedGet(client, "/anything/QXLOG.TXT");
    ASSERT_TRUE(response.received);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=us-ascii");
    // 001FFA is 8186, so two full chunks carry 16372 of the 20000 bytes and 3628 are left, which
    // is 000E2C.
    EXPECT_EQ(response.chunkSizes, (std::vector<std::string>{"001FFA", "001FFA", "000E2C", "0"}));
    EXPECT_EQ(response.chunkedTail, "\r\n");
    EXPECT_EQ(response.body, plain);

    // CR LF pairs of the file arrive as LF; a lone CR stays.
    web_test::WriteFile(m_app->Home() + "/Quillarch.cap", "one\r\ntwo\rthree\r\n");
    Client capture(m_port);
    response = AuthorizedGet(capture, "/qxcap.txt");
    EXPECT_EQ(response.body, "one\ntwo\rthree\n");

    // A download whose file does not exist is not found.
    Client readme(m_port);
    EXPECT_EQ(AuthorizedGet(readme, "/readme.txt").status, 404);
    // The name in the path is not the name on disk: relnotes.txt is read from release.txt in the
    // home directory.
    web_test::WriteFile(m_app->Home() + "/release.txt", "notes");
    Client notes(m_port);
    EXPECT_EQ(AuthorizedGet(notes, "/relnotes.txt").body, "notes");
}

// None of these requests carries credentials and still the answer is 400, so the form of a request
// is judged before the account.
TEST_F(WebServerTest, BadRequestsGet400AndTheConnectionEnds)
{
    ASSERT_TRUE(StartServer());
    const std::string requests[] = {
        "GET /main.html HTTP/1.1\r\nX: " + std::string(CHttpRequest::kMaxHeaderBytes, 'h'),
        "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: twelve\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
        "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n",
        std::string("GET /\0 HTTP/1.1\r\n\r\n", 18),
    };
    for (const std::string& request : requests) {
        Client client(m_port);
        // The result is not checked, because the server may answer and close before a long request
        // has been sent in full.
        client.Send(request);
        Response response = client.Read();
        EXPECT_EQ(response.statusLine, "HTTP/1.1 400 Bad Request") << request.substr(0, 30);
        EXPECT_EQ(response.Header("Connection"), "close");
        EXPECT_TRUE(client.ClosedWithoutAnswer()) << request.substr(0, 30);
    }
}

// Puts one example of every kind of answer through the same two header checks; a new kind of
// answer belongs in this table.
TEST_F(WebServerTest, EveryAnswerForbidsFraming)
{
    ASSERT_TRUE(StartServer());
    web_test::WriteFile(m_app->Home() + "/Quillarch.log", "log line\n");
    char later[64];
    FormatHttpDate(static_cast<int64_t>(time(nullptr)) + 3600, later, sizeof later);
    const std::string since = std::string("If-Modified-Since: ") + later + "\r\n";
    struct Case {
        const char* name;
        int status;
        // These lambdas capture the fixture and the date, so they cannot be plain function
        // pointers.
        std::function<Response(Client&)> ask;
    } cases[] = {
        {"challenge", 401,
         [&](Client& client) {
             Response response;
             Challenge(client, "/main.html", &response);
             return response;
         }},
        {"page", 200, [&](Client& client) { return AuthorizedGet(client, "/main.html"); }},
        {"not found", 404, [&](Client& client) { return AuthorizedGet(client, "/x/missing.html"); }},
        {"unchanged", 304, [&](Client& client) { return AuthorizedGet(client, "/style.css", since); }},
        {"download", 200, [&](Client& client) { return AuthorizedGet(client, "/qxlog.txt"); }},
        {"bad request", 400,
         [&](Client& client) {
             client.Send("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n");
             return client.Read();
         }},
    };
    for (const Case& c : cases) {
        Client client(m_port);
        Response response = c.ask(client);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.Header("X-Frame-Options"), "DENY") << c.name;
        EXPECT_EQ(response.Header("Content-Security-Policy"), "frame-ancestors 'none'") << c.name;
    }
}

// The client holds its body back until the interim answer comes; without that answer both sides
// would wait for each other.
TEST_F(WebServerTest, APostThatExpectsContinueIsToldToSendItsBody)
{
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    Credentials credentials = Challenge(client, "/main.html");
    credentials.method = "POST";
    ASSERT_TRUE(client.Send("POST /main.html HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n" +
                            credentials.Header() + "\r\n"));
    // The interim answer is a header alone, so it is read like an answer to HEAD.
    Response interim = client.Read(true);
    EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
    // Seven bytes, as the Content-Length above announced.
    ASSERT_TRUE(client.Send("a=1&b=2"));
    Response response = client.Read();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kMainText);
}

// After the silence the connection still takes a request, so the unanswered one was consumed and
// left nothing behind.
TEST_F(WebServerTest, OtherMethodsGetNoAnswerAndTheConnectionStays)
{
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    ASSERT_TRUE(client.Send("OPTIONS / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(client.Silent(500));
    EXPECT_EQ(AuthorizedGet(client, "/main.html").status, 200);
}

// The limit covers the request as a whole: bytes that keep arriving do not extend it.
TEST_F(WebServerTest, ASlowClientGets408AndFreesItsWorker)
{
    // Set before the server starts, in milliseconds.
    CWebSession::SetRequestTimeForTesting(1500);
    ASSERT_TRUE(StartServer(1));
    Client slow(m_port);
    std::string request = "GET /main.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Response response;
    // The request has 44 bytes and each is followed by a wait of up to 200 ms, almost nine seconds
    // in all. The limit of 1.5 seconds therefore runs out after about eight bytes, long before the
    // header is complete.
    for (size_t i = 0; i < request.size(); ++i) {
        // A failed send means that the server has already closed the connection.
        if (!slow.Send(request.substr(i, 1)))
            break;
        char byte;
        if (slow.ReadSome(&byte, 1, 200) > 0) {
            // The answer began: read the rest of it behind its first byte.
            std::string rest(4096, '\0');
            ssize_t count = slow.ReadSome(rest.data(), rest.size(), 2000);
            // This holds everything that was read and not just the status line, which is why the
            // check below compares only the start.
            response.statusLine = std::string(1, byte) + rest.substr(0, count > 0 ? static_cast<size_t>(count) : 0);
            break;
        }
    }
    EXPECT_EQ(response.statusLine.rfind("HTTP/1.1 408 Request Timeout", 0), 0u) << response.statusLine;
    // The only worker serves the next connection.
    Client next(m_port);
    EXPECT_EQ(AuthorizedGet(next, "/main.html").status, 200);
}

// With a single worker, one idle connection that kept it would be enough to block all the others.
TEST_F(WebServerTest, SilentKeepAliveConnectionsDoNotLockOthersOut)
{
    ASSERT_TRUE(StartServer(1));
    std::vector<std::unique_ptr<Client>> idle;
    std::vector<Credentials> credentials;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Client>(m_port));
        credentials.push_back(Challenge(*idle.back(), "/main.html"));
        EXPECT_EQ(Request(*idle.back(), "GET", "/main.html", credentials.back()).status, 200);
    }
    // Four connections wait for their next request and hold no worker: the
    // only worker answers a fifth at once, and the four stay open.
    Client fifth(m_port);
    EXPECT_EQ(AuthorizedGet(fifth, "/main.html").status, 200);
    for (size_t i = 0; i < idle.size(); ++i) {
        // Each connection goes on with its own nonce, whose count 1 was used in the first loop.
        credentials[i].nc = "00000002";
        EXPECT_EQ(Request(*idle[i], "GET", "/main.html", credentials[i]).status, 200) << i;
    }
}

// An unfinished request is collected without a worker; a worker is needed only once the request is
// complete.
TEST_F(WebServerTest, SlowClientsHoldNoWorker)
{
    // Requests that trickle in, a byte at a time, on more connections than
    // there are workers: a complete request is answered meanwhile.
    ASSERT_TRUE(StartServer(1));
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Client>(m_port));
        // The text breaks off within a header name, so the request cannot be taken as finished.
        ASSERT_TRUE(slow.back()->Send("GET /main.html HTTP/1.1\r\nHo"));
    }
    Client client(m_port);
    EXPECT_EQ(AuthorizedGet(client, "/main.html").status, 200);
    // Looks without waiting: the unfinished requests have been neither answered nor closed in the
    // meantime.
    for (auto& waiting : slow)
        EXPECT_TRUE(waiting->Silent(0));
}

TEST_F(WebServerTest, PastTheCapOfAnAddressTheOldestWaitingConnectionMakesRoom)
{
    ASSERT_TRUE(StartServer(1, 4));
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<Client>(m_port));
        ASSERT_TRUE(slow.back()->Send("GET /main.html HTTP/1.1\r\n"));
        // Each is accepted before the next, so their waits begin in order.
        ASSERT_TRUE(slow.back()->Silent(100));
    }
    Client browser(m_port);
    EXPECT_EQ(AuthorizedGet(browser, "/main.html").status, 200);
    // The browser's connection took the place of the oldest; the others wait on.
    EXPECT_TRUE(slow[0]->ClosedWithoutAnswer());
    for (size_t i = 1; i < slow.size(); ++i)
        EXPECT_TRUE(slow[i]->Silent(0)) << i;
}

// Only CR LF ends a header line, so to the server this header never ends. The silence at 500 ms
// shows that the 408 comes from the limit of 1000 ms and not from an early refusal.
TEST_F(WebServerTest, AHeaderEndedByABareLineFeedPairWaitsForItsTimeAndGets408)
{
    CWebSession::SetRequestTimeForTesting(1000);
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    ASSERT_TRUE(client.Send("GET /main.html HTTP/1.1\nHost: 127.0.0.1\n\n"));
    EXPECT_TRUE(client.Silent(500));
    Response response = client.Read();
    EXPECT_EQ(response.status, 408) << response.headerText;
    EXPECT_TRUE(client.ClosedWithoutAnswer());
}

// A line of just a method and a path is not a bad request: it gets the challenge and not a 400.
TEST_F(WebServerTest, ARequestLineWithoutVersionIsAnsweredWithTheDefaultPage)
{
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    ASSERT_TRUE(client.Send("GET /other.html\r\n\r\n"));
    Response response = client.Read();
    // The default page, behind the authorization like every page.
    EXPECT_EQ(response.status, 401) << response.headerText;
    EXPECT_EQ(response.body, kUnauthText);
}

// A write that makes no progress for the stall time ends the connection.
TEST_F(WebServerTest, APeerThatReadsNothingLosesItsConnectionAndTheWorkerGoesOn)
{
    CWebEventLoop::SetWriteStallForTesting(500);
    ASSERT_TRUE(StartServer(1));
    // The lines add up to about 4.5 MB, far more than the small receive buffer and the system's
    // send buffer are meant to take, so the server cannot finish sending.
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += "log line number " + std::to_string(i) + "\n";
    web_test::WriteFile(m_app->Home() + "/Quillarch.log", big);
    Client reader(m_port);
    reader.SetReceiveBuffer(4096);
    Credentials credentials = Challenge(reader, "/qxlog.txt");
    // Nothing is read from this client after this point, but it stays open, so the server gets no
    // close to react to.
    ASSERT_TRUE(reader.Send("GET /qxlog.txt HTTP/1.1\r\n" + credentials.Header() + "\r\n"));
    // The reader stops reading; the only worker must come back for the next connection.
    Client next(m_port);
    EXPECT_EQ(AuthorizedGet(next, "/main.html").status, 200);
}

TEST_F(WebServerTest, WizardModeAnswersTheWizardPageForTheRoot)
{
    // Set before the server starts; the root then leads to wizardhost.html instead of main.html.
    m_app->SetNoServices(1);
    ASSERT_TRUE(StartServer());
    Client client(m_port);
    Response response = AuthorizedGet(client, "/");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "WIZARD PAGE");
}

// One connection waits between two requests and the other in the middle of a header. Both are
// closed without an answer, so stopping does not send a 408.
TEST_F(WebServerTest, StoppingEndsConnectionsThatWait)
{
    ASSERT_TRUE(StartServer(2));
    Client waiting(m_port);
    EXPECT_EQ(AuthorizedGet(waiting, "/main.html").status, 200);
    Client partial(m_port);
    ASSERT_TRUE(partial.Send("GET /main.html HTTP/1.1\r\n"));
    // Destroying the services stops the server. The reset in TearDown then finds an empty pointer
    // and does nothing.
    m_services.reset();
    EXPECT_TRUE(waiting.ClosedWithoutAnswer());
    EXPECT_TRUE(partial.ClosedWithoutAnswer());
}

// Feeds the parser directly instead of sending the requests, so that the TLS flag can be chosen
// freely. A POST without an Origin header passes; one with an Origin must match the scheme, host
// and port.
TEST_F(WebServerTest, StateChangesNeedAPostFromTheSameOrigin)
{
    ASSERT_TRUE(StartServer());
    struct Case {
        const char* method;
        const char* origin;
        bool tls;
        int expected;
    } cases[] = {
        {"POST", nullptr, false, 1},
        {"POST", nullptr, true, 1},
        {"POST", "http://127.0.0.1:PORT", false, 1},
        {"POST", "HTTP://127.0.0.1:PORT", false, 1},
        {"POST", "https://127.0.0.1:PORT", true, 1},
        // The same host and port under the other scheme is another origin.
        {"POST", "https://127.0.0.1:PORT", false, 0},
        {"POST", "http://127.0.0.1:PORT", true, 0},
        {"POST", "ws://127.0.0.1:PORT", false, 0},
        {"POST", "127.0.0.1:PORT", false, 0},
        {"POST", "http://evil.example", false, 0},
        {"POST", "null", false, 0},
        {"GET", nullptr, false, 0},
    };
    for (const Case& c : cases) {
        std::string host = "127.0.0.1:" + std::to_string(m_port);
        std::string request = std::string(c.method) + " / HTTP/1.1\r\nHost: " + host + "\r\n";
        // A null pointer leaves the header out, whereas the text null in the table is sent as an
        // origin and refused.
        if (c.origin) {
            std::string origin = c.origin;
            // The port is known only at run time, so the four letters PORT are replaced by it; an
            // origin without them stays as written.
            size_t port = origin.find("PORT");
            if (port != std::string::npos)
                origin.replace(port, 4, std::to_string(m_port));
            request += "Origin: " + origin + "\r\n";
        }
        request += "Content-Length: 0\r\n\r\n";
        CHttpRequest parsed;
        parsed.Begin();
        int room = 0;
        char* target = parsed.Room(&room);
        // Stands in for a read from a socket: the bytes go into the parser's own buffer, and
        // Received is then told how many there are.
        memcpy(target, request.data(), request.size());
        // The request arrives in one piece with an empty body, so a single call has to complete
        // it.
        ASSERT_EQ(parsed.Received(static_cast<int>(request.size())), CHttpRequest::State::Complete);
        parsed.Finish();
        EXPECT_EQ(CWebSession::MayChangeState(parsed, c.tls), c.expected)
            << c.method << " " << (c.origin ? c.origin : "") << (c.tls ? " over TLS" : "");
    }
}

// A wrong setting makes Start return 0 and leaves a message. No address at all means that no web
// server is wanted, so that case must log nothing.
TEST(WebServerStart, RunsWithoutAWebServerWhenTheAddressOrAccountIsWrong)
{
    test_support::TempDir root;
    struct Case {
        const char* address;
        const char* pass;
        const char* message;
    } cases[] = {
        {nullptr, "admin:x", nullptr},
        {"127.0.0.1", "admin:x", "No valid HTTP service port configured. Service not started"},
        {"127.0.0.1:70000", "admin:x", "No valid HTTP service port configured. Service not started"},
        {"127.0.0.1:0", "admin:x", "No valid HTTP service port configured. Service not started"},
        {"127.0.0.1:8080", "no-colon", "-u command line option not uid:password or @file. HTTP Service not started."},
    };
    for (const Case& c : cases) {
        // A new application for each case, so its log holds the messages of that case alone.
        web_test::ServerApplication app(root.Root());
        if (c.address)
            app.Properties().SetString("Web.addr", c.address);
        app.Properties().SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(c.pass), strlen(c.pass));
        CWebServices services(&app);
        EXPECT_EQ(services.Start(), 0) << (c.address ? c.address : "none");
        if (c.message)
            EXPECT_TRUE(app.Log().Contains(c.message)) << c.message;
        else
            EXPECT_TRUE(app.Log().Texts().empty());
    }
}

// The number is unsigned: it goes on past 0x7FFFFFFF to 0x80000000, and after the largest value it
// takes 1, because adding one would give 0.
TEST(WebServerStart, SessionNumbersSkipZeroWhenTheyWrap)
{
    EXPECT_EQ(CWebServices::NextSessionNumber(1), 2u);
    EXPECT_EQ(CWebServices::NextSessionNumber(0x7FFFFFFF), 0x80000000u);
    EXPECT_EQ(CWebServices::NextSessionNumber(UINT32_MAX), 1u);
}

// F turns on pages from disk, u the account that is not enciphered and x the extra traces, in
// whatever order they stand. A small f does nothing.
TEST(WebServerStart, PatternLettersAreCaseSensitive)
{
    test_support::TempDir root;
    struct Case {
        const char* letters;
        bool disk;
        bool clear;
        bool traces;
    } cases[] = {{"f", false, false, false}, {"F", true, false, false}, {"xF", true, false, true},
                 {"uFx", true, true, true}, {"", false, false, false}};
    for (const Case& c : cases) {
        web_test::ServerApplication app(root.Root());
        app.Properties().SetString("AntiPatterns", c.letters);
        // The letters already count once the object is built; Start is not called here.
        CWebServices services(&app);
        EXPECT_EQ(services.PagesFromDisk(), c.disk) << c.letters;
        EXPECT_EQ(services.AccountNotEnciphered(), c.clear) << c.letters;
        EXPECT_EQ(services.ExtraTraces(), c.traces) << c.letters;
    }
}

}  // namespace
