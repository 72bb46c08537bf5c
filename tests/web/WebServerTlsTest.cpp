/*
 * Starts the web server with TLS on a loopback port and talks to it as one HTTPS client would. The
 * certificate, pages, log file and settings have to be in place before the services start. Several
 * plain sockets then begin a handshake and stop, and one TLS connection must still carry three
 * requests in turn: one refused with a digest challenge, one that answers it, and a log download
 * under the same nonce. ReadAnswer takes exactly one answer off the stream each time, which is
 * what lets the next request reuse the connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/channels/TlsTestSupport.h"
#include "tests/web/WebServerTestSupport.h"

namespace {

using web_test::Credentials;

// One HTTP exchange over the test's TLS client: the status line and the
// body of a counted or chunked answer.
struct TlsAnswer {
    std::string head;
    std::string body;
};

TlsAnswer ReadAnswer(tls_test::TlsClient& client)
{
    TlsAnswer answer;
    // Reading one byte at a time stops right after the blank line, so no byte of the body is
    // swallowed with the head. The size limit ends the loop if the blank line never comes.
    while (answer.head.find("\r\n\r\n") == std::string::npos && answer.head.size() < 8192) {
        std::string byte = client.Read(1);
        if (byte.empty())
            return answer;
        answer.head += byte;
    }
    size_t length = answer.head.find("Content-length: ");
    if (length != std::string::npos) {
        // 16 is the length of "Content-length: ", so the number is parsed from just behind it. The
        // search is case-sensitive; a head without this exact spelling is read as chunked.
        answer.body = client.Read(strtoul(answer.head.c_str() + length + 16, nullptr, 10));
        return answer;
    }
    // Chunked: size lines, data and CR LF, up to the zero-size chunk.
    for (int chunks = 0; chunks < 1000; ++chunks) {
        std::string line;
        // A size line ends with CR LF, so "1f\r\n" stops after four characters and is parsed below
        // as 31.
        while (line.size() < 16 && (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)) {
            std::string byte = client.Read(1);
            if (byte.empty())
                return answer;
            line += byte;
        }
        size_t size = strtoul(line.c_str(), nullptr, 16);
        // The two extra bytes are the CR LF after the data. For the zero-size chunk they are the
        // closing blank line, which must be consumed before another answer can be read.
        std::string data = client.Read(size + 2);
        answer.body += data.substr(0, size);
        if (size == 0)
            break;
    }
    return answer;
}

// Returns a connected loopback socket that the caller has to close, or -1 with nothing left open.
int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(WebServerTls, DigestLoginPagesAndDownloadsOverHttps)
{
    tls_test::CryptoScope scope;
    ASSERT_TRUE(scope.Entered());
    tls_test::TestIdentity identity;
    ASSERT_TRUE(identity.WriteCertificate(scope.Path("cert.pem"), tls_test::FileForm::Pem));
    ASSERT_TRUE(identity.WriteKey(scope.Path("key.pem"), tls_test::FileForm::Pem));
    ASSERT_EQ(InitSsl(&scope.Log(), scope.Path("cert.pem").c_str(), scope.Path("key.pem").c_str()), 1);

    web_test::ServerApplication app(scope.Dir().Root());
    mkdir(scope.Path("html").c_str(), 0700);
    web_test::WriteFile(scope.Path("html/main.html"), "SECURE MAIN");
    web_test::WriteFile(scope.Path("html/unauth.html"), "LOG IN");
    std::string log;
    for (int i = 0; i < 3000; ++i)
        log += "line " + std::to_string(i) + "\r\n";
    web_test::WriteFile(app.Home() + "/Quillarch.log", log);
    int port = web_test::FreeLoopbackPort();
    app.Properties().SetString("Web.addr", ("127.0.0.1:" + std::to_string(port)).c_str());
    const char account[] = "admin:s3cret";
    // The size leaves out the literal's terminating zero, so 12 bytes are stored.
    app.Properties().SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(account), sizeof account - 1);
    app.Properties().SetString("AntiPatterns", "F");
    app.Properties().SetInt("Web.ssl", 1);
    app.Properties().SetInt("Web.requestpool", 1);
    CWebServices services(&app);
    ASSERT_EQ(services.Start(), 1);

    // Handshakes that stall after their first bytes, on more connections
    // than there are workers: none of them holds the one worker.
    std::vector<int> stalled;
    // The server may not be listening yet when Start returns, so connecting is retried every 50
    // ms, for about 5 s at most.
    for (int i = 0; i < 100 && stalled.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int first = Connect(port);
        if (first >= 0)
            stalled.push_back(first);
    }
    ASSERT_FALSE(stalled.empty());
    while (stalled.size() < 6)
        stalled.push_back(Connect(port));
    // The first byte of a handshake record, and no more.
    for (int one : stalled)
        ASSERT_EQ(send(one, "\x16", 1, MSG_NOSIGNAL), 1);
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    tls_test::TlsClient client(fd);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Write("GET /main.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    TlsAnswer answer = ReadAnswer(client);
    ASSERT_EQ(answer.head.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer.head;
    EXPECT_EQ(answer.body, "LOG IN");
    size_t at = answer.head.find("WWW-Authenticate: ");
    ASSERT_NE(at, std::string::npos);
    std::string storage;
    DigestParams challenge = web_test::ParseChallenge(
        answer.head.substr(at + 18, answer.head.find("\r\n", at) - at - 18), storage);
    Credentials credentials;
    credentials.nonce = challenge.nonce;
    credentials.opaque = challenge.opaque;
    credentials.uri = "/main.html";
    ASSERT_TRUE(client.Write("GET /main.html HTTP/1.1\r\nConnection: keep-alive\r\n" + credentials.Header() + "\r\n"));
    answer = ReadAnswer(client);
    EXPECT_EQ(answer.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.head;
    EXPECT_EQ(answer.body, "SECURE MAIN");

    // The nonce from the first challenge is used again, so its request count has to go up, and the
    // digest's URI has to follow the new request line.
    credentials.nc = "00000002";
    credentials.uri = "/qxlog.txt";
    ASSERT_TRUE(client.Write("GET /qxlog.txt HTTP/1.1\r\n" + credentials.Header() + "\r\n"));
    answer = ReadAnswer(client);
    EXPECT_NE(answer.head.find("Transfer-Encoding: chunked"), std::string::npos);
    std::string expected = log;
    for (size_t crlf = expected.find("\r\n"); crlf != std::string::npos; crlf = expected.find("\r\n", crlf))
        expected.erase(crlf, 1);
    EXPECT_EQ(answer.body, expected);
    close(fd);
    for (int one : stalled)
        close(one);
}

}  // namespace
