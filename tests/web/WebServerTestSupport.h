/*
 * Gives web server tests both ends of a conversation: an in-memory application behind the server
 * and a plain socket client in front of it. A test fills the fake system, lets the server call the
 * application through its interface, and reads back what those calls recorded. The fake state is
 * shared between the test and the server's threads, so nearly all access goes through one mutex.
 * On the client side, requests are sent as raw text, answers are parsed into their parts, and a
 * digest challenge can be turned into an Authorization header for the next request.
 */
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/ConfigFile.h"
#include "config/ErrorList.h"
#include "runtime/PropertyStore.h"
#include "runtime/StatusRows.h"
#include "tests/TestSupport.h"
#include "web/DigestAuth.h"
#include "web/HttpText.h"
#include "web/WebApplication.h"
#include "web/WebServices.h"

namespace web_test {

// Every wait of a test client ends after this long (a bound, never an assertion).
constexpr int kClientWaitMs = 30000;

// What the console pages see of a running system, kept by the fake
// application: proxy rows, sessions, log level, capture, the configuration
// file's text and what the commands asked for. Tests set it up before a
// request and read it after the answer, under the fake's lock.
struct FakeSystem {
    struct Session {
        // Session ids shown to the server are the instance tag followed by this number, so number
        // 7 becomes "5F3A0B12RP7" with the default tag; TerminateSession takes the bare number.
        uint32_t number = 0;
        std::string identity;
        std::string proxyLabel;
        std::string hostLabel;
        std::string connectionTime;
        std::string activityTime;
    };

    int logLevel = LOG_INFO;
    std::vector<std::pair<int, std::string>> levelChanges;
    int captureOn = 0;
    // Each toggle with its clear flag.
    std::vector<bool> toggles;
    int captureClears = 0;
    std::string captureFilters;
    int64_t uptime = 0;
    std::string instanceTag = "5F3A0B12RP";
    ConnectionStatistics sum;
    std::vector<ProxyStatusRow> proxyRows;
    std::vector<Session> sessions;
    std::vector<uint32_t> terminated;
    // (index, suspend) of every state change.
    std::vector<std::pair<int, int>> proxyStates;
    std::string configFile = "// the configuration file\n";
    std::vector<std::string> storedConfigs;
    // When set, StoreConfigFile returns 0 before it records the text or touches the disk.
    bool storeFails = false;
    int restartRequests = 0;
    int validations = 0;
    // Raised by RequestRestart and not lowered by the application class, while restartRequests
    // goes on counting repeated requests.
    int restartPending = 0;
    int sshKeyDeletions = 0;
};

// The web server's view of the application: a home directory under a
// temporary folder with the page directory "html" beside it, a property
// store, a recording log and the log and capture files in the home, and a
// small fake system for the console pages.
class ServerApplication final : public IWebApplication {
public:
    // The root folder must exist already, because mkdir creates one level only. Its result is
    // ignored, so a home left by an earlier instance is simply used again.
    explicit ServerApplication(const std::string& root, int logLevel = LOG_VERBOSE)
        : m_home(root + "/home"), m_log(logLevel)
    {
        mkdir(m_home.c_str(), 0700);
        m_properties.SetString("HomeDirectory", m_home.c_str());
    }

    IApplicationLog* GetWebLog() override { return &m_log; }
    CPropertyStore* GetProperties() const override { return &m_properties; }
    char* MakeHomePath(char* output, size_t size, const char* name) override
    {
        snprintf(output, size, "%s/%s", m_home.c_str(), name);
        return output;
    }
    // Rewrites the path in place: an absolute one stays as it is, a relative one gets the home
    // directory in front. The size includes the terminator, so "a.txt" under "/tmp/t/home" has 17
    // characters and needs 18 bytes. If it does not fit, the result is 0 and the path is
    // unchanged.
    int ResolvePath(char* path, size_t size) override
    {
        if (path[0] == '/')
            return 1;
        std::string resolved = m_home + "/" + path;
        if (resolved.size() + 1 > size)
            return 0;
        memcpy(path, resolved.c_str(), resolved.size() + 1);
        return 1;
    }
    // Writes 16 random bytes as 32 lower-case hex digits, so the output must hold 33 bytes. Each
    // snprintf also writes a terminator, which the next pair overwrites and the last pair leaves
    // in place. Returns 0 with the output untouched when no random bytes are available.
    int GenerateRandomId(char* output) override
    {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            return 0;
        for (int i = 0; i < 16; ++i)
            snprintf(output + 2 * i, 3, "%02x", bytes[i]);
        return 1;
    }
    int HasNoServices() const override { return m_noServices; }
    int GetLogFilePath(char* output, size_t size) override
    {
        snprintf(output, size, "%s/Quillarch.log", m_home.c_str());
        return 1;
    }
    int GetCaptureFilePath(char* output, size_t size) override
    {
        snprintf(output, size, "%s/Quillarch.cap", m_home.c_str());
        return 1;
    }
    IChannelContext* GetChannelOwner() override { return nullptr; }

    int GetLogLevel() override { return Locked([](FakeSystem& s) { return s.logLevel; }); }
    void SetLogLevel(int level, const char* reason) override
    {
        Locked([&](FakeSystem& s) {
            s.logLevel = level;
            s.levelChanges.emplace_back(level, reason);
            return 0;
        });
    }
    int IsCaptureOn() override { return Locked([](FakeSystem& s) { return s.captureOn; }); }
    // Returns the state before the switch, not the new one: with capture off it returns 0 and
    // leaves captureOn at 1. The clear flag is only recorded and does not raise captureClears.
    int ToggleCapture(bool clear) override
    {
        return Locked([&](FakeSystem& s) {
            int before = s.captureOn;
            s.captureOn = !before;
            s.toggles.push_back(clear);
            return before;
        });
    }
    void ClearCaptureFile() override
    {
        Locked([](FakeSystem& s) { return ++s.captureClears; });
    }
    void SetCaptureFilters(const char* text) override
    {
        Locked([&](FakeSystem& s) {
            s.captureFilters = text;
            return 0;
        });
    }
    void GetCaptureFilters(char* buffer, size_t size) const override
    {
        // Locks directly because Locked is not a const method and this one is.
        std::lock_guard<std::mutex> guard(m_systemLock);
        snprintf(buffer, size, "%s", m_system.captureFilters.c_str());
    }
    int64_t GetUptime() const override
    {
        std::lock_guard<std::mutex> guard(m_systemLock);
        return m_system.uptime;
    }
    // Takes no lock, since the returned pointer would outlive it anyway. The pointer stays good
    // only as long as SetInstanceTag is not called again.
    const char* GetInstanceTag() const override { return m_system.instanceTag.c_str(); }
    void SumStatistics(ConnectionStatistics& sum) override
    {
        sum = Locked([](FakeSystem& s) { return s.sum; });
    }
    void WriteProxyStatus(std::vector<ProxyStatusRow>& rows, int index) override
    {
        // The lambda returns a copy of the rows, so filtering runs after the lock is released.
        // Matches are appended and rows already in the caller's vector stay.
        for (const ProxyStatusRow& row : Locked([](FakeSystem& s) { return s.proxyRows; }))
            if (row.proxyIndex == index)
                rows.push_back(row);
    }
    void WriteSessionEntries(std::vector<SessionStatusRow>& rows) override
    {
        std::string tag = m_system.instanceTag;
        for (const FakeSystem::Session& session : Locked([](FakeSystem& s) { return s.sessions; }))
            rows.push_back({tag + std::to_string(session.number), session.identity, session.proxyLabel,
                            session.hostLabel, session.connectionTime, session.activityTime});
    }
    void SetProxyServiceState(int index, int suspend) override
    {
        // The request is recorded even if no row has this index; otherwise every row with the
        // index takes the new flag, which later WriteProxyStatus calls show.
        Locked([&](FakeSystem& s) {
            s.proxyStates.emplace_back(index, suspend);
            for (ProxyStatusRow& row : s.proxyRows)
                if (row.proxyIndex == index)
                    row.flags.suspended = suspend;
            return 0;
        });
    }
    // Removes the first session with this number and returns 1. An unknown number returns 0 and is
    // not added to the terminated list, so ending a unique session twice succeeds once.
    int TerminateSession(uint32_t number) override
    {
        return Locked([&](FakeSystem& s) {
            for (size_t i = 0; i < s.sessions.size(); ++i) {
                if (s.sessions[i].number == number) {
                    s.sessions.erase(s.sessions.begin() + static_cast<long>(i));
                    s.terminated.push_back(number);
                    return 1;
                }
            }
            return 0;
        });
    }
    int ReadCurrentConfigFile(ConfigText* text) override
    {
        std::string file = Locked([](FakeSystem& s) { return s.configFile; });
        // The buffer has one byte more than the text for the terminator, which length leaves out:
        // "abc" takes 4 bytes and gives length 3.
        text->data.reset(new char[file.size() + 1]);
        memcpy(text->data.get(), file.c_str(), file.size() + 1);
        text->length = file.size();
        return 1;
    }
    // The real configuration language judges the text.
    int ValidateConfigText(const char* text, CErrorList& errors) override
    {
        // Counted before the text is judged, so rejected texts count too.
        Locked([](FakeSystem& s) { return ++s.validations; });
        // The leading :: reaches the free function; without it, name lookup would stop at this
        // method of the same name.
        return ::ValidateConfigText(text, errors, nullptr);
    }
    // Kept as the fake's file and written as "Quillarch.cfg" of the home.
    int StoreConfigFile(const char* text) override
    {
        // The memory copy is updated under the lock and the disk write follows outside it. The
        // result is then that of the write, while storedConfigs and configFile already hold the
        // text.
        int stored = Locked([&](FakeSystem& s) {
            if (s.storeFails)
                return 0;
            s.storedConfigs.push_back(text);
            s.configFile = text;
            return 1;
        });
        return stored ? ::StoreConfigFile((m_home + "/Quillarch.cfg").c_str(), text, nullptr) : 0;
    }
    void RequestRestart() override
    {
        Locked([](FakeSystem& s) {
            s.restartPending = 1;
            return ++s.restartRequests;
        });
    }
    int IsRestartRequested() override { return Locked([](FakeSystem& s) { return s.restartPending; }); }
    int GetRestartFailure(char* output, size_t size) override
    {
        // Reports no failure: an empty text and 0. A size of zero leaves the buffer alone.
        if (size > 0)
            output[0] = '\0';
        return 0;
    }
    void DeleteSshKeys(bool) override
    {
        Locked([](FakeSystem& s) { return ++s.sshKeyDeletions; });
    }
    const char* GetProgramHeader() override { return "Quillarch Version 4.0.1  (4.0.100)"; }

    // Runs the function on the fake system under its lock; returns its result.
    template <typename Function>
    auto Locked(Function function) -> decltype(function(std::declval<FakeSystem&>()))
    {
        // The mutex is not recursive, so the function passed in must not call another method that
        // locks, or the thread would block on itself. Lambdas with a deduced return type hand back
        // copies, which stay usable after the unlock.
        std::lock_guard<std::mutex> guard(m_systemLock);
        return function(m_system);
    }
    // The instance tag is set before the server starts and never changes.
    void SetInstanceTag(const std::string& tag) { m_system.instanceTag = tag; }

    const std::string& Home() const { return m_home; }
    test_support::RecordingLog& Log() { return m_log; }
    CPropertyStore& Properties() { return m_properties; }
    void SetNoServices(int value) { m_noServices = value; }
    int Restarts() { return Locked([](FakeSystem& s) { return s.restartRequests; }); }
    int Validations() { return Locked([](FakeSystem& s) { return s.validations; }); }
    void SetFailStore(bool fail)
    {
        Locked([&](FakeSystem& s) { return s.storeFails = fail; });
    }

private:
    std::string m_home;
    // Mutable because the const GetProperties hands out a pointer through which the store can be
    // changed.
    mutable CPropertyStore m_properties;
    test_support::RecordingLog m_log;
    // Set by a test while the server's workers read it.
    std::atomic<int> m_noServices{0};
    mutable std::mutex m_systemLock;
    FakeSystem m_system;
};

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    // Replaces any earlier content; binary mode keeps line ends as given. The stream is flushed
    // and closed when it goes out of scope, so the file is complete on return.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline int FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // Port 0 in the address lets the system choose a free port, and getsockname then reads which
    // one it was. If either call fails, the result is 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// One parsed HTTP answer.
struct Response {
    // Becomes true once the whole header has arrived, and false again if the body then ends early
    // or a chunk is malformed.
    bool received = false;
    int status = 0;
    std::string statusLine;
    std::string headerText;
    // Names are kept in the spelling received and looked up with exact case. A repeated header
    // keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body;
    // The chunk size lines of a chunked body, in order.
    std::vector<std::string> chunkSizes;
    // The line read after the zero-size chunk, with its line end: "\r\n" when no trailer follows.
    std::string chunkedTail;

    std::string Header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// A plain TCP client that speaks HTTP to the server on 127.0.0.1.
class Client {
public:
    explicit Client(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection throws nothing; it leaves the descriptor at -1, which Connected
        // reports.
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Client() { Close(); }
    // Two copies would own one descriptor and both would close it.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_fd >= 0; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        // Makes a second Close, or the destructor after an explicit one, do nothing.
        m_fd = -1;
    }
    void SetReceiveBuffer(int bytes) { setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return instead of a SIGPIPE that would end the
            // test process.
            ssize_t count = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            sent += static_cast<size_t>(count);
        }
        return true;
    }

    // True when the server closed (or reset) the connection within the
    // wait, with no byte before the close.
    bool ClosedWithoutAnswer(int waitMs = kClientWaitMs)
    {
        char byte;
        // A poll time-out returns -1 from ReadSome without setting errno, so a stale ECONNRESET
        // would otherwise pass for a reset by the server.
        errno = 0;
        ssize_t count = ReadSome(&byte, 1, waitMs);
        return count == 0 || (count < 0 && errno == ECONNRESET);
    }

    // True when nothing arrives (and the connection stays open) for waitMs.
    bool Silent(int waitMs)
    {
        // A close by the peer also makes the socket readable, so it ends the wait and gives false,
        // just as data does.
        pollfd entry{m_fd, POLLIN, 0};
        return poll(&entry, 1, waitMs) == 0;
    }

    // Reads one answer; a HEAD answer has no body whatever its header says.
    Response Read(bool head = false)
    {
        Response response;
        std::string header;
        // Reads byte by byte so that nothing past the blank line is consumed; the client keeps no
        // buffer, and body bytes taken here would be lost to the reads below.
        while (header.find("\r\n\r\n") == std::string::npos) {
            char byte;
            if (ReadExact(&byte, 1) != 1)
                return response;
            header += byte;
        }
        response.received = true;
        response.headerText = header;
        size_t lineEnd = header.find("\r\n");
        response.statusLine = header.substr(0, lineEnd);
        // Skips the nine characters of "HTTP/1.1 "; atoi then stops at the space, so "HTTP/1.1 200
        // OK" gives 200.
        response.status = atoi(response.statusLine.c_str() + 9);
        // The last pass sees the empty line that ends the header; it has no colon, adds nothing,
        // and moves start to the end of the text.
        for (size_t start = lineEnd + 2; start < header.size();) {
            size_t end = header.find("\r\n", start);
            std::string line = header.substr(start, end - start);
            start = end + 2;
            size_t colon = line.find(':');
            if (colon != std::string::npos)
                response.headers[line.substr(0, colon)] = line.substr(colon + 2);
        }
        if (head || response.status == 304)
            return response;
        if (response.Header("Transfer-Encoding") == "chunked") {
            ReadChunks(response);
        } else {
            // A missing header reads as an empty string and so as length 0: the body stays empty
            // rather than being read until the close.
            size_t length = strtoul(response.Header("Content-length").c_str(), nullptr, 10);
            response.body.resize(length);
            if (length > 0 && ReadExact(response.body.data(), length) != static_cast<ssize_t>(length))
                response.received = false;
        }
        return response;
    }

    // Waits up to waitMs for bytes: the count, 0 when the peer closed, -1 on
    // a time-out or an error.
    ssize_t ReadSome(char* buffer, size_t size, int waitMs = kClientWaitMs)
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, waitMs) != 1)
            return -1;
        return recv(m_fd, buffer, size, 0);
    }

private:
    // Returns the number of bytes obtained, which is short after a close, an error or a time-out,
    // and not negative. The wait starts afresh for each piece, so a slow sender can stretch the
    // total beyond one wait.
    ssize_t ReadExact(char* buffer, size_t size)
    {
        size_t done = 0;
        while (done < size) {
            ssize_t count = ReadSome(buffer + done, size - done);
            if (count <= 0)
                return static_cast<ssize_t>(done);
            done += static_cast<size_t>(count);
        }
        return static_cast<ssize_t>(done);
    }

    std::string ReadLine()
    {
        std::string line;
        char byte;
        // The line keeps its "\r\n". It is cut at 64 bytes, and comes back partial or empty if the
        // connection ends.
        while (line.size() < 64 && ReadExact(&byte, 1) == 1) {
            line += byte;
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
                break;
        }
        return line;
    }

    void ReadChunks(Response& response)
    {
        // For "5\r\nhello\r\n0\r\n\r\n" the first pass stores size "5" and reads 7 bytes, of which
        // "hello" joins the body; the second stores "0" and reads the tail. The loop limit bounds
        // an endless stream of chunks.
        for (int chunks = 0; chunks < 100000; ++chunks) {
            std::string sizeLine = ReadLine();
            // A usable size line has at least one digit and the two line-end characters; anything
            // shorter is a blank line or a broken connection.
            if (sizeLine.size() < 3) {
                response.received = false;
                return;
            }
            response.chunkSizes.push_back(sizeLine.substr(0, sizeLine.size() - 2));
            // Chunk sizes are hexadecimal, so "1a" means 26 bytes.
            size_t length = strtoul(sizeLine.c_str(), nullptr, 16);
            if (length == 0) {
                response.chunkedTail = ReadLine();
                return;
            }
            // Two more bytes for the line end after the data, which must be there but does not
            // join the body.
            std::string data(length + 2, '\0');
            if (ReadExact(data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
                data.compare(length, 2, "\r\n") != 0) {
                response.received = false;
                return;
            }
            response.body += data.substr(0, length);
        }
    }

    int m_fd = -1;
};

// The fields of a digest challenge ("WWW-Authenticate: Digest ...").
inline DigestParams ParseChallenge(const std::string& header, std::string& storage)
{
    // The text is parsed in the caller's string, which outlives this call, and not in a local
    // copy. A header without the "Digest " prefix is parsed whole.
    storage = header.compare(0, 7, "Digest ") == 0 ? header.substr(7) : header;
    DigestParams params;
    ParseDigestParams(storage.data(), params);
    return params;
}

// What a browser sends back for a challenge.
struct Credentials {
    std::string user = "admin";
    std::string password = "s3cret";
    std::string realm = CWebServices::kRealm;
    // Empty by default: a test takes the nonce and opaque from the challenge and sets the uri
    // before it asks for the header.
    std::string nonce;
    std::string opaque;
    std::string uri;
    std::string nc = "00000001";
    std::string cnonce = "0a4f113b";
    std::string qop = "auth";
    // Enters the response hash but is not sent in the header, so it has to match the method of the
    // request line.
    std::string method = "GET";
    bool upperCaseResponse = false;

    // Hashes user, realm and password first, then combines that with the nonce, counter and
    // request fields. Each buffer holds 32 hex digits and a terminator. Nothing is cached, so a
    // field changed between calls changes the result.
    std::string Response() const
    {
        char ha1[33];
        char response[33];
        DigestCalcHA1(user.c_str(), realm.c_str(), password.c_str(), ha1);
        DigestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(), method.c_str(), uri.c_str(),
                           response);
        std::string text = response;
        if (upperCaseResponse)
            for (char& c : text)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return text;
    }

    std::string Header() const
    {
        std::string header = "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
                             nonce + "\", uri=\"" + uri + "\", response=\"" + Response() + "\"";
        // Empty fields are left out, and an empty qop drops nc and cnonce as well, which gives the
        // older form of digest header without them.
        if (!opaque.empty())
            header += ", opaque=\"" + opaque + "\"";
        if (!qop.empty())
            header += ", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
        // Ends with its own line end, so the text can be placed directly among the request's
        // header lines.
        return header + "\r\n";
    }
};

}  // namespace web_test
