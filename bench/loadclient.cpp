// Load client for the relay benchmarks and the soak test. It opens sessions
// through a relay (speaking HSP when --hsp names a host service, otherwise
// talking directly as to a plain TCP relay or the host itself), over plain
// TCP, TLS (--tls) or the HSP link cipher (--password), drives bench/echohost,
// and prints one "name value" line per figure.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

uint64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

constexpr uint64_t kNsPerSecond = 1000000000ull;

// Where a crowd connection stops: a silent crowd client goes the whole way
// and then never reads; the others stop after their TLS ClientHello, or
// after sending the HSP request (towards a host that never answers).
enum class Stop { Never, AfterHello, AfterRequest };

// A peer that has gone quiet reads through a small receive buffer and
// announces an Ethernet-sized segment, so that the kernel sizes the relay's
// socket buffers as on a real network (loopback's 64 KB segments would let
// each socket take megabytes before the relay sees it full).
constexpr int kNarrowReceiveBuffer = 4096;
constexpr int kEthernetMss = 1460;
// Lines of the host's rate streams (bench/echohost "r" command).
constexpr size_t kRateLineWidth = 64;

struct Options {
    std::string test = "latency";
    uint16_t port = 0;
    std::string hsp;
    bool keepHost = false;
    int sessions = 1;
    int window = 128;
    double seconds = 3;
    uint64_t intervalUs = 10000;
    uint64_t bytes = 64u << 20;
    int pid = 0;
    double killPerSecond = 5;
    bool resume = false;
    bool tls = false;
    // The proxy service's password: asks for the HSP link cipher.
    std::string password;
    // Source addresses 127.0.0.1 .. 127.0.0.<sources>, so that many thousand
    // sessions do not run out of ephemeral ports of one address.
    int sources = 1;
    // Memory test: at most this many sessions open at once (0: all of them);
    // detached sessions beyond that are made in waves of --wave sessions.
    int attachedMax = 0;
    int wave = 0;
    int resumes = 40;
    // Resumption: the size of each piece of host output.
    size_t piece = 2000;
    // Bytes per second that a crowd's or stream's host writes, or that the
    // clients of non-reading hosts send.
    uint64_t rate = 1000000;
    // Crowd: its kind (silent, handshake, deafhost, blackhole), size and
    // where it connects; probes are fresh clients timed beside it.
    std::string crowd;
    int crowdSessions = 0;
    uint16_t crowdPort = 0;
    std::string crowdHsp;
    int probes = 20;
    // Memory after load: waves of --sessions stalled TLS handshakes.
    int waves = 8;
    double settle = 1.5;
    // Silent resumption: how long a client stays silent before it returns.
    double silence = 1.0;
    // Soak: sessions of the stream host that drop silently and come back.
    int streams = 0;
    std::string streamHsp;
    double silentDropsPerSecond = 2;
    // Set per client by the tests, not from the command line: narrow
    // connections (see kNarrowReceiveBuffer) and their receive buffer.
    bool narrow = false;
    int receiveBuffer = kNarrowReceiveBuffer;
    bool quiet = false;
    Stop stop = Stop::Never;
};

// The two constants that frame HSP checksums and password checks.
constexpr std::string_view kC1 = "QuillarchHSP-C1:";
constexpr std::string_view kC2 = ":C2-QuillarchHSP";

std::string Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (std::string_view part : parts) {
        EVP_DigestUpdate(ctx, part.data(), part.size());
    }
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Sha1(std::initializer_list<std::string_view> parts) { return Digest(EVP_sha1(), parts); }

std::string Hex(std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
}

std::string Unhex(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1]));
    }
    return out;
}

// RC4 as the link cipher and the field cipher use it: keyed with 8 bytes,
// the first 256 keystream bytes thrown away.
class Rc4 {
public:
    explicit Rc4(std::string_view key)
    {
        for (int i = 0; i < 256; ++i) {
            m_s[i] = static_cast<uint8_t>(i);
        }
        uint8_t j = 0;
        for (int i = 0; i < 256; ++i) {
            j = static_cast<uint8_t>(j + m_s[i] + static_cast<uint8_t>(key[static_cast<size_t>(i) % key.size()]));
            std::swap(m_s[i], m_s[j]);
        }
        char dropped[256] = {};
        Crypt(dropped, sizeof dropped);
    }

    void Crypt(char* data, size_t n)
    {
        for (size_t k = 0; k < n; ++k) {
            m_i = static_cast<uint8_t>(m_i + 1);
            m_j = static_cast<uint8_t>(m_j + m_s[m_i]);
            std::swap(m_s[m_i], m_s[m_j]);
            data[k] = static_cast<char>(data[k] ^ m_s[static_cast<uint8_t>(m_s[m_i] + m_s[m_j])]);
        }
    }

private:
    uint8_t m_s[256];
    uint8_t m_i = 0;
    uint8_t m_j = 0;
};

// Enciphers (and deciphers) one HSP field: the session ID in both directions.
std::string FieldCipher(std::string_view label, const std::string& digest, const std::string& nonce, std::string data)
{
    Rc4 cipher(Sha1({label, digest, nonce}).substr(0, 8));
    cipher.Crypt(data.data(), data.size());
    return data;
}

// The HSP request frame with an MD5 checksum (the *HSP flavour).
std::string HspFrame(const std::string& body)
{
    char head[64];
    std::snprintf(head, sizeof head, "*HSP%06zu", body.size() + 32);
    return head + Hex(Digest(EVP_md5(), {kC1, body, kC2})) + body;
}

std::string ReplyField(const std::string& reply, const std::string& key)
{
    std::string body = reply.size() > 42 ? reply.substr(42) : std::string();
    size_t at = 0;
    while (at <= body.size()) {
        size_t keyEnd = body.find(';', at);
        if (keyEnd == std::string::npos) {
            break;
        }
        size_t valueEnd = body.find(';', keyEnd + 1);
        std::string value = body.substr(keyEnd + 1, valueEnd == std::string::npos ? std::string::npos : valueEnd - keyEnd - 1);
        if (body.compare(at, keyEnd - at, key) == 0) {
            return value;
        }
        if (valueEnd == std::string::npos) {
            break;
        }
        at = valueEnd + 1;
    }
    return {};
}

// /proc/<pid>/<name> opened for reading; null for no process.
FILE* OpenProcFile(int pid, const char* name)
{
    if (pid <= 0) {
        return nullptr;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    return std::fopen(path, "r");
}

long RssKb(int pid)
{
    FILE* f = OpenProcFile(pid, "status");
    if (!f) {
        return 0;
    }
    long kb = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kb = std::atol(line + 6);
        }
    }
    std::fclose(f);
    return kb;
}

// The process and its direct children (socat forks one child per connection).
long TreeRssKb(int pid)
{
    long total = RssKb(pid);
    DIR* dir = opendir("/proc");
    if (!dir) {
        return total;
    }
    while (dirent* entry = readdir(dir)) {
        int child = std::atoi(entry->d_name);
        if (child <= 0 || child == pid) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", child);
        FILE* f = std::fopen(path, "r");
        if (!f) {
            continue;
        }
        char buf[512];
        size_t got = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[got] = 0;
        const char* close = std::strrchr(buf, ')');
        int parent = 0;
        if (close && std::sscanf(close + 2, "%*c %d", &parent) == 1 && parent == pid) {
            total += RssKb(child);
        }
    }
    closedir(dir);
    return total;
}

// The kernel's memory for TCP on the whole machine (/proc/net/sockstat, in pages).
long TcpMemKb()
{
    FILE* f = std::fopen("/proc/net/sockstat", "r");
    if (!f) {
        return 0;
    }
    long pages = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "TCP:", 4) == 0) {
            const char* mem = std::strstr(line, " mem ");
            pages = mem ? std::atol(mem + 5) : 0;
        }
    }
    std::fclose(f);
    return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// The processor time of a process so far (user and system), in seconds.
double CpuSeconds(int pid)
{
    FILE* f = OpenProcFile(pid, "stat");
    if (!f) {
        return 0;
    }
    char text[1024] = {};
    size_t length = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[length] = '\0';
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
    const char* p = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Pause(double seconds)
{
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    nanosleep(&ts, nullptr);
}

// The local port of a connection, 0 when it has none.
unsigned LocalPort(int fd)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 ? ntohs(local.sin_port) : 0;
}

// The relay's end of a connection, as /proc/net/tcp shows it: the bytes it
// has written towards this end and that this end has not acknowledged
// (queued or in flight; a silent client's is full once the relay has written
// all the kernel takes), and whether the relay has closed it (a close cannot
// reach a client that reads nothing: its FIN waits behind the unsent bytes).
struct RelayEnd {
    bool found = false;
    long queued = 0;
    bool closed = false;
};

RelayEnd FindRelayEnd(uint16_t relayPort, int fd)
{
    RelayEnd end;
    const unsigned ours = fd < 0 ? 0 : LocalPort(fd);
    if (ours == 0) {
        return end;
    }
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) {
        return end;
    }
    constexpr unsigned kEstablished = 1;
    char line[512];
    while (!end.found && std::fgets(line, sizeof line, f)) {
        unsigned localPort = 0, remotePort = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %lx:%lx", &localPort, &remotePort, &state, &tx, &rx) == 5 &&
            localPort == relayPort && remotePort == ours) {
            end.found = true;
            end.queued = static_cast<long>(tx);
            end.closed = state != kEstablished;
        }
    }
    std::fclose(f);
    return end;
}

// True when the peer has closed or reset the connection, read or not.
bool PeerClosed(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Bytes waiting to be read on a connection.
int Unread(int fd)
{
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

enum class State { Connecting, Handshake, Reply, Probe, Ready, Failed };

struct Session {
    int fd = -1;
    State state = State::Connecting;
    SSL* ssl = nullptr;
    // The link cipher's two streams once the relay has agreed to it, and the
    // client nonce of the request that asked for it.
    std::unique_ptr<Rc4> sendCipher;
    std::unique_ptr<Rc4> receiveCipher;
    std::string nonce;
    std::string in;
    std::string sessionId;
    uint64_t startNs = 0;
    uint64_t readyNs = 0;
    uint64_t sentNs = 0;
    uint64_t dueNs = 0;
    uint64_t doneNs = 0;
    bool pending = false;
    uint64_t received = 0;
    // When the HSP reply and the first byte behind it arrived.
    uint64_t replyNs = 0;
    uint64_t firstByteNs = 0;
    // Soak bookkeeping: the next number expected on a line stream (lines of
    // lineWidth bytes, or bare numbers with 0), or the echo text still owed.
    bool lines = false;
    size_t lineWidth = 0;
    // A replay may begin past the last line seen (what it lacks is counted
    // as lost) only when this is set.
    bool gapAllowed = false;
    uint64_t linesLost = 0;
    bool sawFirstLine = false;
    uint64_t nextNumber = 0;
    std::string owed;
    uint64_t echoCounter = 0;
};

class Client {
public:
    Client(const Options& options, SSL_CTX* tls)
        : m_options(options), m_tls(tls), m_epoll(epoll_create1(EPOLL_CLOEXEC)),
          m_digest(options.password.empty() ? std::string() : Sha1({options.password}))
    {
    }

    ~Client()
    {
        for (Session& s : m_sessions) {
            Close(s, false);
        }
        close(m_epoll);
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::vector<Session>& Sessions() { return m_sessions; }
    const std::vector<Session>& Sessions() const { return m_sessions; }
    int Epoll() const { return m_epoll; }
    uint64_t Failures() const { return m_failures; }
    std::string LastError() const { return m_lastError; }
    const std::string& LastFailure() const { return m_lastFailure; }

    void SetFirst(const std::string& first, bool probe)
    {
        m_first = first;
        m_probe = probe;
    }

    // Opens count sessions, at most window at a time; each is ready once the
    // relay has answered (HSP) and the first command has been sent; with
    // probe the session is ready only after one byte has come back.
    bool Open(int count, const std::string& first, bool probe, double limitSeconds)
    {
        SetFirst(first, probe);
        size_t base = m_sessions.size();
        m_sessions.resize(base + static_cast<size_t>(count));
        size_t next = base;
        int inFlight = 0;
        int done = 0;
        const uint64_t end = NowNs() + static_cast<uint64_t>(limitSeconds * 1e9);
        std::vector<epoll_event> events(1024);
        auto settled = [](State state) { return state == State::Ready || state == State::Failed; };
        while (done < count && NowNs() < end) {
            while (inFlight < m_options.window && next < m_sessions.size()) {
                Start(next, std::string());
                ++inFlight;
                if (settled(m_sessions[next].state)) {
                    --inFlight;
                    ++done;
                }
                ++next;
            }
            int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                size_t index = events[i].data.u64;
                State before = m_sessions[index].state;
                Step(index, events[i].events);
                if (!settled(before) && settled(m_sessions[index].state)) {
                    --inFlight;
                    ++done;
                }
            }
        }
        return done == count;
    }

    // Steps the sessions' events until done() holds or the deadline passes.
    template <typename Done>
    bool Until(Done done, uint64_t deadlineNs)
    {
        std::vector<epoll_event> events(256);
        while (!done() && NowNs() < deadlineNs) {
            int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; ++i) {
                Step(events[i].data.u64, events[i].events);
            }
        }
        return done();
    }

    // The session's connection stays open but is no longer read.
    void Unwatch(Session& s)
    {
        if (s.fd >= 0) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, s.fd, nullptr);
        }
    }

    // Hands the session's plain connection to the caller, still open, so
    // that a new connection can take the session's place.
    int Release(Session& s)
    {
        Unwatch(s);
        int fd = s.fd;
        s.fd = -1;
        return fd;
    }

    int Ready(size_t from = 0) const
    {
        return static_cast<int>(std::count_if(m_sessions.begin() + static_cast<std::ptrdiff_t>(from), m_sessions.end(),
                                              [](const Session& s) { return s.state == State::Ready; }));
    }

    // Begins a connection for the session at index; with an ID it asks the
    // relay to resume that session.
    void Start(size_t index, std::string resumeId)
    {
        Session& s = m_sessions[index];
        Close(s, false);
        s = Session();
        s.startNs = NowNs();
        s.sessionId = std::move(resumeId);
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            Fail(s, "no socket");
            return;
        }
        int one = 1;
        setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (m_options.narrow) {
            setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &m_options.receiveBuffer, sizeof m_options.receiveBuffer);
            setsockopt(s.fd, IPPROTO_TCP, TCP_MAXSEG, &kEthernetMss, sizeof kEthernetMss);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (m_options.sources > 1) {
            // The port is chosen at connect time, per destination.
            setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(index % static_cast<size_t>(m_options.sources)));
            if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                Fail(s, "bind failed");
                return;
            }
        }
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_options.port);
        int rc = connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) {
            Fail(s, "connect failed");
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = index;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, s.fd, &ev);
    }

    // Ends the connection; abort resets it (unread bytes lost, as when the
    // client is killed).
    void Close(Session& s, bool abort)
    {
        if (s.fd >= 0) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, s.fd, nullptr);
            if (abort) {
                linger hard{1, 0};
                setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            } else if (s.ssl && SSL_is_init_finished(s.ssl)) {
                SSL_shutdown(s.ssl);
            }
            close(s.fd);
            s.fd = -1;
        }
        if (s.ssl) {
            SSL_free(s.ssl);
            s.ssl = nullptr;
        }
    }

    // Ends the session as failed and keeps a line about it for the report.
    void Fail(Session& s, const char* reason)
    {
        const int error = errno;
        char text[200];
        std::snprintf(text, sizeof text, "%s (local port %u, state %d, %s, %.1f ms after its connect, %s)", reason,
                      s.fd >= 0 ? LocalPort(s.fd) : 0u, static_cast<int>(s.state), std::strerror(error),
                      static_cast<double>(NowNs() - s.startNs) / 1e6, s.sessionId.empty() ? "new session" : "resuming");
        m_lastFailure = text;
        Close(s, false);
        s.state = State::Failed;
        ++m_failures;
    }

    void Step(size_t index, uint32_t events)
    {
        Session& s = m_sessions[index];
        switch (s.state) {
        case State::Connecting:
            Connected(index, events);
            return;
        case State::Handshake:
            Handshake(index);
            return;
        case State::Failed:
            return;
        default:
            break;
        }
        char buf[8192];
        for (;;) {
            ssize_t got = Recv(s, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                Fail(s, "connection ended");
                return;
            }
            if (got < 0) {
                return;
            }
            s.in.append(buf, static_cast<size_t>(got));
            if (s.state == State::Reply) {
                TakeReply(s);
            } else if (s.state == State::Probe) {
                s.in.clear();
                s.state = State::Ready;
                s.readyNs = NowNs();
            }
            if (s.state == State::Ready && s.replyNs != 0 && s.firstByteNs == 0 && !s.in.empty()) {
                s.firstByteNs = NowNs();
            }
            // A full buffer may leave more behind (in the socket or in TLS's
            // own buffer, which epoll cannot see).
            if (static_cast<size_t>(got) < sizeof buf || s.state == State::Failed) {
                return;
            }
        }
    }

    // Sends all n bytes or fails: a relay link never takes part of a small
    // write, and a part would split the link cipher's stream.
    ssize_t Send(Session& s, const char* data, size_t n)
    {
        if (s.ssl) {
            ERR_clear_error();
            int rc = SSL_write(s.ssl, data, static_cast<int>(n));
            if (rc > 0) {
                return rc;
            }
            int error = SSL_get_error(s.ssl, rc);
            errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : EIO;
            return -1;
        }
        if (!s.sendCipher) {
            return write(s.fd, data, n);
        }
        Rc4 next = *s.sendCipher;
        std::string wire(data, n);
        next.Crypt(wire.data(), n);
        ssize_t put = write(s.fd, wire.data(), n);
        if (put == static_cast<ssize_t>(n)) {
            *s.sendCipher = next;
            return put;
        }
        if (put >= 0) {
            errno = EIO;
            return -1;
        }
        return put;
    }

    // Plaintext as read(2) reports it: a count, 0 at the end, -1 with errno
    // (EAGAIN when nothing is there yet).
    ssize_t Recv(Session& s, char* buf, size_t n)
    {
        if (!s.ssl) {
            ssize_t got = read(s.fd, buf, n);
            if (got > 0 && s.receiveCipher) {
                s.receiveCipher->Crypt(buf, static_cast<size_t>(got));
            }
            return got;
        }
        size_t total = 0;
        while (total < n) {
            ERR_clear_error();
            int rc = SSL_read(s.ssl, buf + total, static_cast<int>(n - total));
            if (rc > 0) {
                total += static_cast<size_t>(rc);
                continue;
            }
            if (total > 0) {
                break;
            }
            int error = SSL_get_error(s.ssl, rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                errno = EAGAIN;
                return -1;
            }
            if (error == SSL_ERROR_ZERO_RETURN) {
                return 0;
            }
            errno = EIO;
            return -1;
        }
        return static_cast<ssize_t>(total);
    }

private:
    void Watch(size_t index, bool writable)
    {
        epoll_event ev{};
        ev.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
        ev.data.u64 = index;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_sessions[index].fd, &ev);
    }

    void Connected(size_t index, uint32_t events)
    {
        Session& s = m_sessions[index];
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            Fail(s, "connect failed");
            return;
        }
        if (!(events & EPOLLOUT)) {
            return;
        }
        Watch(index, false);
        if (!m_tls) {
            Greet(s);
            return;
        }
        s.ssl = SSL_new(m_tls);
        if (m_options.stop == Stop::AfterHello) {
            SendClientHello(s);
            return;
        }
        if (!s.ssl || SSL_set_fd(s.ssl, s.fd) != 1) {
            Fail(s, "no TLS session");
            return;
        }
        SSL_set_connect_state(s.ssl);
        s.state = State::Handshake;
        Handshake(index);
    }

    // Makes the ClientHello in memory and sends it: the server's answer is
    // never read (over a socket the first handshake step could read it,
    // when it comes quickly, and finish the handshake).
    void SendClientHello(Session& s)
    {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!s.ssl || !in || !out) {
            BIO_free(in);
            BIO_free(out);
            Fail(s, "no TLS session");
            return;
        }
        SSL_set_bio(s.ssl, in, out);
        SSL_set_connect_state(s.ssl);
        ERR_clear_error();
        int rc = SSL_do_handshake(s.ssl);
        char* hello = nullptr;
        long length = BIO_get_mem_data(out, &hello);
        if (rc == 1 || SSL_get_error(s.ssl, rc) != SSL_ERROR_WANT_READ || length <= 0 ||
            write(s.fd, hello, static_cast<size_t>(length)) != length) {
            Fail(s, "ClientHello not sent");
            return;
        }
        Settle(s);
    }

    // The session has gone as far as it will; a quiet one is no longer read.
    void Settle(Session& s)
    {
        s.state = State::Ready;
        s.readyNs = NowNs();
        if (m_options.quiet) {
            Unwatch(s);
            s.in.clear();
        }
    }

    void Handshake(size_t index)
    {
        Session& s = m_sessions[index];
        ERR_clear_error();
        int rc = SSL_do_handshake(s.ssl);
        if (rc == 1) {
            Watch(index, false);
            Greet(s);
            return;
        }
        int error = SSL_get_error(s.ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            Watch(index, error == SSL_ERROR_WANT_WRITE);
            return;
        }
        Fail(s, "TLS handshake failed");
    }

    // The connection carries plaintext: the HSP request, or for a direct
    // link the first command.
    void Greet(Session& s)
    {
        if (m_options.hsp.empty()) {
            Begin(s);
            return;
        }
        std::string body = "host;" + m_options.hsp;
        if (!m_options.keepHost) {
            body += ";disconnecthost;3";
        }
        if (!m_digest.empty()) {
            s.nonce.resize(16);
            RAND_bytes(reinterpret_cast<unsigned char*>(s.nonce.data()), static_cast<int>(s.nonce.size()));
        }
        if (!s.sessionId.empty()) {
            body += ";sessionid;" +
                    (m_digest.empty() ? s.sessionId : Hex(FieldCipher("sessionid", m_digest, s.nonce, Unhex(s.sessionId))));
        }
        if (!m_digest.empty()) {
            body += ";encryption;1;nonce;" + Hex(s.nonce) + ";encryptioncheck;" + Hex(Sha1({kC1, s.nonce, m_digest, kC2}));
        }
        std::string frame = HspFrame(body);
        if (Send(s, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            Fail(s, "request not sent");
            return;
        }
        if (m_options.stop == Stop::AfterRequest) {
            Settle(s);
            return;
        }
        s.state = State::Reply;
    }

    void TakeReply(Session& s)
    {
        if (s.in.size() < 10) {
            return;
        }
        size_t length = std::strtoul(s.in.substr(4, 6).c_str(), nullptr, 10) + 10;
        if (s.in.size() < length) {
            return;
        }
        std::string reply = s.in.substr(0, length);
        s.in.erase(0, length);
        s.replyNs = NowNs();
        if (ReplyField(reply, "status") != "1") {
            std::fprintf(stderr, "HSP reply refused: %s\n", reply.c_str());
            Fail(s, "request refused");
            return;
        }
        m_lastError = ReplyField(reply, "errorstatus");
        s.sessionId = ReplyField(reply, "sessionid");
        if (!m_digest.empty() && !StartCipher(s, reply)) {
            std::fprintf(stderr, "HSP reply does not start the link cipher: %s\n", reply.c_str());
            Fail(s, "link cipher not started");
            return;
        }
        Begin(s);
    }

    // Checks that the relay knows the password too, deciphers the session
    // ID and keys both streams; bytes that came behind the reply are
    // already ciphertext.
    bool StartCipher(Session& s, const std::string& reply)
    {
        std::string server = Unhex(ReplyField(reply, "nonce"));
        if (ReplyField(reply, "encryption") != "1" || server.size() != s.nonce.size() || server == s.nonce ||
            ReplyField(reply, "encryptioncheck") != Hex(Sha1({kC1, server, m_digest, kC2}))) {
            return false;
        }
        s.sessionId = Hex(FieldCipher("sessionid", m_digest, server, Unhex(s.sessionId)));
        s.sendCipher = std::make_unique<Rc4>(Sha1({s.nonce, m_digest, server}).substr(0, 8));
        s.receiveCipher = std::make_unique<Rc4>(Sha1({server, m_digest, s.nonce}).substr(0, 8));
        s.receiveCipher->Crypt(s.in.data(), s.in.size());
        return true;
    }

    void Begin(Session& s)
    {
        std::string out = m_first + (m_probe ? "." : "");
        if (!out.empty() && Send(s, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
            Fail(s, "first bytes not sent");
            return;
        }
        if (m_probe) {
            s.state = State::Probe;
        } else {
            Settle(s);
        }
    }

    const Options& m_options;
    SSL_CTX* m_tls;
    int m_epoll;
    std::string m_digest;
    std::vector<Session> m_sessions;
    std::string m_first;
    bool m_probe = true;
    uint64_t m_failures = 0;
    std::string m_lastError;
    std::string m_lastFailure;
};

void PrintPercentiles(const char* name, std::vector<uint64_t>& samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1));
        return static_cast<double>(samples[i]) / 1000.0;
    };
    std::printf("%s_samples %zu\n", name, samples.size());
    if (samples.empty()) {
        return;
    }
    std::printf("%s_p50_us %.1f\n%s_p99_us %.1f\n%s_p999_us %.1f\n%s_max_us %.1f\n", name, at(0.5), name, at(0.99), name,
                at(0.999), name, at(1.0));
}

int Latency(const Options& o, SSL_CTX* tls)
{
    Client client(o, tls);
    if (!client.Open(o.sessions, "e", true, 120)) {
        std::printf("latency_error opened %d failures %llu\n", client.Ready(),
                    static_cast<unsigned long long>(client.Failures()));
        return 1;
    }
    auto& sessions = client.Sessions();
    std::mt19937_64 rng(12345);
    uint64_t now = NowNs();
    for (Session& s : sessions) {
        s.dueNs = now + rng() % (o.intervalUs * 1000 + 1);
    }
    std::vector<uint64_t> samples;
    samples.reserve(1u << 20);
    const uint64_t end = now + static_cast<uint64_t>(o.seconds * 1e9);
    std::vector<epoll_event> events(1024);
    while ((now = NowNs()) < end && samples.size() < (8u << 20)) {
        for (Session& s : sessions) {
            if (!s.pending && s.dueNs <= now && s.fd >= 0) {
                s.sentNs = NowNs();
                s.pending = client.Send(s, "k", 1) == 1;
            }
        }
        int n = epoll_wait(client.Epoll(), events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < n; ++i) {
            Session& s = sessions[events[i].data.u64];
            char buf[256];
            ssize_t got = client.Recv(s, buf, sizeof buf);
            if (got > 0 && s.pending) {
                uint64_t t = NowNs();
                samples.push_back(t - s.sentNs);
                s.pending = false;
                s.dueNs = s.sentNs + o.intervalUs * 1000;
            }
        }
    }
    std::printf("sessions %d\n", o.sessions);
    PrintPercentiles("echo", samples);
    return 0;
}

int Bulk(const Options& o, SSL_CTX* tls)
{
    Client client(o, tls);
    std::string command = "b" + std::to_string(o.bytes) + "\n";
    if (!client.Open(o.sessions, command, false, 60) || client.Ready() != o.sessions) {
        std::printf("bulk_error failures %llu\n", static_cast<unsigned long long>(client.Failures()));
        return 1;
    }
    auto& sessions = client.Sessions();
    int finished = 0;
    uint64_t total = 0;
    auto count = [&](Session& s, uint64_t got) {
        s.received += got;
        total += got;
        if (s.received >= o.bytes && s.doneNs == 0) {
            ++finished;
            s.doneNs = NowNs();
            epoll_ctl(client.Epoll(), EPOLL_CTL_DEL, s.fd, nullptr);
        }
    };
    // Bytes that arrived while later sessions were still being opened.
    for (Session& s : sessions) {
        uint64_t early = s.in.size();
        s.in.clear();
        count(s, early);
    }
    const uint64_t end = NowNs() + 120ull * 1000000000ull;
    std::vector<char> buf(1 << 18);
    std::vector<epoll_event> events(256);
    while (finished < o.sessions && NowNs() < end) {
        int n = epoll_wait(client.Epoll(), events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Session& s = sessions[events[i].data.u64];
            for (int round = 0; round < 16 && s.doneNs == 0; ++round) {
                ssize_t got = client.Recv(s, buf.data(), buf.size());
                if (got <= 0) {
                    break;
                }
                count(s, static_cast<uint64_t>(got));
            }
        }
    }
    // Each session's rate runs from its command to its last byte; the total
    // from the first command to the last byte of all.
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
    double slowest = -1;
    for (Session& s : sessions) {
        uint64_t done = s.doneNs ? s.doneNs : NowNs();
        first = std::min(first, s.readyNs);
        last = std::max(last, done);
        double rate = static_cast<double>(s.received) / std::max(Seconds(done - s.readyNs), 1e-9) / 1e6;
        slowest = slowest < 0 ? rate : std::min(slowest, rate);
    }
    std::printf("sessions %d\nbulk_bytes %llu\nbulk_unfinished %d\nbulk_total_MBps %.1f\nbulk_per_session_MBps %.1f\n",
                o.sessions, static_cast<unsigned long long>(total), o.sessions - finished,
                static_cast<double>(total) / std::max(Seconds(last - first), 1e-9) / 1e6, slowest);
    return finished == o.sessions ? 0 : 1;
}

int Setup(const Options& o, SSL_CTX* tls)
{
    Client client(o, tls);
    uint64_t start = NowNs();
    bool ok = client.Open(o.sessions, "e", true, 120);
    double elapsed = Seconds(NowNs() - start);
    std::vector<uint64_t> samples;
    const Session* sample = nullptr;
    for (Session& s : client.Sessions()) {
        if (s.state == State::Ready) {
            samples.push_back(s.readyNs - s.startNs);
            sample = sample ? sample : &s;
        }
    }
    std::printf("sessions %d\nsetup_failures %llu\nsetup_per_s %.0f\n", o.sessions,
                static_cast<unsigned long long>(client.Failures()), static_cast<double>(samples.size()) / elapsed);
    if (sample && sample->ssl) {
        std::printf("tls_protocol %s\ntls_cipher %s\n", SSL_get_version(sample->ssl), SSL_get_cipher_name(sample->ssl));
    }
    PrintPercentiles("setup", samples);
    return ok ? 0 : 1;
}

int Memory(const Options& o, SSL_CTX* tls)
{
    Pause(0.5);
    long base = TreeRssKb(o.pid);
    int attachedTarget = o.attachedMax > 0 ? std::min(o.sessions, o.attachedMax) : o.sessions;
    int attached = 0;
    {
        Client client(o, tls);
        uint64_t start = NowNs();
        client.Open(attachedTarget, "e", true, 600);
        double elapsed = Seconds(NowNs() - start);
        attached = client.Ready();
        Pause(1.0);
        long rss = TreeRssKb(o.pid);
        std::printf("sessions %d\nmemory_open_failures %llu\nmemory_setup_per_s %.0f\n", attached,
                    static_cast<unsigned long long>(client.Failures()), attached / elapsed);
        std::printf("rss_base_kb %ld\nrss_attached_kb %ld\nrss_per_attached_kb %.2f\n", base, rss,
                    attached > 0 ? static_cast<double>(rss - base) / attached : 0.0);
    }
    // A relay that keeps the host link when the client leaves keeps a
    // detached session; more of them than the descriptor limit lets attach at
    // once are made in waves, each wave's clients leaving before the next.
    int detached = attached;
    const int wave = o.wave > 0 ? o.wave : attachedTarget;
    for (int round = 0; o.keepHost && detached < o.sessions && round < 1000; ++round) {
        Pause(1.0);
        Client client(o, tls);
        client.Open(std::min(wave, o.sessions - detached), "e", true, 600);
        int opened = client.Ready();
        if (opened == 0) {
            break;
        }
        detached += opened;
    }
    Pause(3.0);
    long rss = TreeRssKb(o.pid);
    std::printf("detached_sessions %d\nrss_detached_kb %ld\nrss_per_detached_kb %.2f\n", detached, rss,
                detached > 0 ? static_cast<double>(rss - base) / detached : 0.0);
    return attached == attachedTarget ? 0 : 1;
}

// Resumes sessions whose host has filled the reconnect buffer. The host
// echoes screen-sized pieces until it has written --bytes bytes and then a
// '#' (which the pieces never hold); each piece reaches the relay on its own,
// as a terminal host's screens do, and the clients read it all and leave.
// Then clients come back one at a time with a session ID, and each
// resumption is timed from the connect until the replay's last byte (the
// '#') is in.
int Resume(Options o, SSL_CTX* tls)
{
    o.keepHost = true;
    Client client(o, tls);
    auto& sessions = client.Sessions();
    bool ok = client.Open(o.sessions, "e", false, 60);
    auto until = [&client](auto done, uint64_t deadline) { return client.Until(done, deadline); };
    auto every = [&](auto test) {
        return [&sessions, test] { return std::all_of(sessions.begin(), sessions.end(), test); };
    };
    const uint64_t fillEnd = NowNs() + 60ull * 1000000000ull;
    std::string screen(o.piece, 'a');
    for (size_t i = 0; i < screen.size(); ++i) {
        screen[i] = static_cast<char>('a' + i % 26);
    }
    const std::string mark = "#";
    bool marked = false;
    for (uint64_t written = 0; ok && !marked; written += screen.size()) {
        marked = written >= o.bytes;
        const std::string& piece = marked ? mark : screen;
        for (Session& s : sessions) {
            s.in.clear();
            ok = ok && client.Send(s, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
        }
        ok = ok && until(every([&piece](const Session& s) { return s.in.size() >= piece.size(); }), fillEnd);
    }
    for (Session& s : sessions) {
        ok = ok && s.state == State::Ready && s.in == mark;
        client.Close(s, false);
    }
    Pause(0.5);
    std::vector<uint64_t> samples;
    size_t replayMin = SIZE_MAX;
    size_t replayMax = 0;
    uint64_t failures = 0;
    for (int i = 0; ok && i < o.resumes; ++i) {
        size_t index = static_cast<size_t>(i % o.sessions);
        client.Start(index, sessions[index].sessionId);
        Session& s = sessions[index];
        auto replayed = [&s] { return s.state == State::Failed || s.in.find('#') != std::string::npos; };
        if (!until(replayed, NowNs() + 10ull * 1000000000ull) || s.state != State::Ready || client.LastError() != "0") {
            std::fprintf(stderr, "resumption %d of session %zu failed: errorstatus '%s', %zu bytes, state %d\n", i, index,
                         client.LastError().c_str(), s.in.size(), static_cast<int>(s.state));
            ++failures;
            client.Close(s, false);
            continue;
        }
        samples.push_back(NowNs() - s.startNs);
        size_t replay = s.in.find('#') + 1;
        replayMin = std::min(replayMin, replay);
        replayMax = std::max(replayMax, replay);
        client.Close(s, false);
    }
    std::printf("resume_failures %llu\nresume_replay_min_bytes %zu\nresume_replay_max_bytes %zu\n",
                static_cast<unsigned long long>(failures), samples.empty() ? 0 : replayMin, replayMax);
    PrintPercentiles("resume", samples);
    if (!ok) {
        std::printf("resume_error the sessions could not be filled (%d of %d ready)\n", client.Ready(), o.sessions);
    }
    return ok && failures == 0 ? 0 : 1;
}

// Line n of a line stream without its newline: the number, padded with dots
// to the line width when the stream has one.
std::string LineText(uint64_t n, size_t width)
{
    std::string text = std::to_string(n);
    if (width > 0) {
        text.resize(width - 1, '.');
    }
    return text;
}

// The number of a whole line; false for a piece of a line.
bool ParseLine(const std::string& text, size_t width, uint64_t& n)
{
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || (width == 0 && digits != std::string::npos) ||
        (width > 0 && (text.size() != width - 1 || text.find_first_not_of('.', digits) != std::string::npos))) {
        return false;
    }
    n = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Checks what arrived: line sessions get consecutive numbers (a resumed one
// may first get a replay that overlaps what it saw: its first whole line may
// not be past the last number seen); echo sessions get back what they sent.
bool Consume(Session& s, std::string& problem)
{
    if (s.lines) {
        size_t at = 0;
        size_t end;
        while ((end = s.in.find('\n', at)) != std::string::npos) {
            std::string text = s.in.substr(at, end - at);
            at = end + 1;
            if (!s.sawFirstLine && s.nextNumber > 0) {
                // The replay may begin mid-line: skip to its first whole line, which
                // must not leave a gap.
                uint64_t n = 0;
                if (!ParseLine(text, s.lineWidth, n)) {
                    continue;
                }
                if (n > s.nextNumber && !s.gapAllowed) {
                    problem = "gap after resumption: expected at most " + std::to_string(s.nextNumber) + " got " + text;
                    return false;
                }
                s.linesLost += n > s.nextNumber ? n - s.nextNumber : 0;
                s.sawFirstLine = true;
                s.nextNumber = n + 1;
                continue;
            }
            if (text != LineText(s.nextNumber, s.lineWidth)) {
                problem = "line stream broken: expected " + std::to_string(s.nextNumber) + " got '" + text + "'";
                return false;
            }
            s.sawFirstLine = true;
            ++s.nextNumber;
        }
        s.in.erase(0, at);
        return true;
    }
    size_t n = std::min(s.in.size(), s.owed.size());
    if (s.in.compare(0, n, s.owed, 0, n) != 0) {
        problem = "echo stream differs";
        return false;
    }
    s.owed.erase(0, n);
    s.in.erase(0, n);
    if (!s.in.empty()) {
        problem = "echo returned bytes never sent";
        return false;
    }
    return true;
}

// Soak sessions of the stream host that now and then stop reading without
// closing (a silent drop: the relay's writes to them fill the socket and
// stall) and come back on a new connection with their session ID while the
// old connection is still open; every line they get is checked.
class SilentStreams {
public:
    // Silences are short (kShortest to kShortEnd seconds: less than the
    // soak's write time-out of 3 s, so the client is still attached when it
    // returns, its relay socket full or not) or long (kLongStart to kLongest
    // seconds: the relay has usually closed the connection by then), half
    // of each.
    static constexpr double kShortest = 0.3;
    static constexpr double kShortEnd = 2.7;
    static constexpr double kLongStart = 7.5;
    static constexpr double kLongest = 9.0;
    // The clients' receive buffer: large enough that a client reading a
    // replay of the whole reconnect buffer keeps up with its host (with a
    // few kilobytes the client falls behind, and what waits for it on the
    // host's side can outgrow the reconnect buffer), small enough that the
    // relay's socket fills within seconds of a silent drop.
    static constexpr int kReceiveBuffer = 65536;
    // A relay socket holding more than the client's window for a silent
    // client has filled up.
    static constexpr long kStalledBytes = 2 * kReceiveBuffer;
    // How long a displaced connection may take to bring its last bytes.
    static constexpr uint64_t kDrainSeconds = 10;

    SilentStreams(const Options& o, SSL_CTX* tls) : m_options(StreamOptions(o)), m_client(m_options, tls) {}

    ~SilentStreams()
    {
        for (int fd : m_held) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    SilentStreams(const SilentStreams&) = delete;
    SilentStreams& operator=(const SilentStreams&) = delete;

    int Epoll() const { return m_client.Epoll(); }

    bool Open(std::string& problem)
    {
        const int count = m_options.streams;
        std::string command = "r" + std::to_string(m_options.rate) + "\n";
        if (!m_client.Open(count, command, false, 60) || m_client.Ready() != count) {
            problem = "stream sessions could not be opened (" + m_client.LastError() + ")";
            return false;
        }
        m_client.SetFirst(std::string(), false);
        auto& sessions = m_client.Sessions();
        m_held.assign(sessions.size(), -1);
        m_silentUntil.assign(sessions.size(), 0);
        m_oldIn.assign(sessions.size(), std::string());
        m_oldNext.assign(sessions.size(), 0);
        m_oldSynced.assign(sessions.size(), false);
        m_oldGapAllowed.assign(sessions.size(), false);
        m_silences.assign(sessions.size(), 0);
        m_lastReturn.assign(sessions.size(), std::string("none"));
        m_ids.assign(sessions.size(), std::string());
        for (Session& s : sessions) {
            s.lines = true;
            s.lineWidth = kRateLineWidth;
            if (!Check(s, problem)) {
                return false;
            }
        }
        m_nextDrop = NowNs();
        return true;
    }

    // Now and then silences a session that reads; brings back each session
    // whose silence is over.
    void Tick(uint64_t now)
    {
        auto& sessions = m_client.Sessions();
        if (now >= m_nextDrop && m_options.silentDropsPerSecond > 0) {
            m_nextDrop = now + static_cast<uint64_t>(1e9 / m_options.silentDropsPerSecond);
            size_t index = m_rng() % sessions.size();
            Session& s = sessions[index];
            if (s.state == State::Ready && s.fd >= 0 && m_silentUntil[index] == 0 && m_held[index] < 0) {
                m_client.Unwatch(s);
                bool longSilence = m_rng() % 2 == 0;
                std::uniform_real_distribution<double> silence(longSilence ? kLongStart : kShortest,
                                                                longSilence ? kLongest : kShortEnd);
                double seconds = silence(m_rng);
                m_silentUntil[index] = now + static_cast<uint64_t>(seconds * 1e9);
                m_silences[index] = seconds;
                ++m_drops;
                m_long += longSilence ? 1 : 0;
            }
        }
        for (size_t i = 0; i < sessions.size(); ++i) {
            if (m_silentUntil[i] != 0 && now >= m_silentUntil[i]) {
                m_silentUntil[i] = 0;
                Return(i);
            }
        }
    }

    // Reads and checks what the stream sessions' events bring.
    bool Serve(std::string& problem)
    {
        auto& sessions = m_client.Sessions();
        epoll_event events[64];
        int n = epoll_wait(m_client.Epoll(), events, 64, 0);
        for (int i = 0; i < n; ++i) {
            size_t index = events[i].data.u64;
            Session& s = sessions[index];
            if (s.state != State::Ready) {
                m_client.Step(index, events[i].events);
                if (s.state == State::Failed) {
                    problem = "silent client could not come back: " + m_client.LastFailure() + ", last errorstatus " +
                              m_client.LastError();
                    return false;
                }
                if (s.state == State::Ready && !Resumed(index, problem)) {
                    return false;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = m_client.Recv(s, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                problem = "relay closed a live stream session";
                return false;
            }
            if (got > 0) {
                s.in.append(buf, static_cast<size_t>(got));
                if (!Check(s, problem)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool Print(std::string& problem) const
    {
        std::printf("soak_streams %d\nsoak_silent_drops %llu\nsoak_silent_long %llu\nsoak_silent_returns %llu\n"
                    "soak_silent_resumed %llu\nsoak_silent_stalled %llu\nsoak_silent_closed_by_relay %llu\n"
                    "soak_silent_lines_lost_after_close %llu\nsoak_stream_lines_checked %llu\n"
                    "soak_silent_drained_bytes %llu\n",
                    m_options.streams, static_cast<unsigned long long>(m_drops), static_cast<unsigned long long>(m_long),
                    static_cast<unsigned long long>(m_returns),
                    static_cast<unsigned long long>(m_resumed), static_cast<unsigned long long>(m_stalled),
                    static_cast<unsigned long long>(m_closedByRelay), static_cast<unsigned long long>(m_lost),
                    static_cast<unsigned long long>(m_lines), static_cast<unsigned long long>(m_drainedBytes));
        if (m_resumed == 0) {
            problem = "no silent client came back";
            return false;
        }
        return true;
    }

private:
    static Options StreamOptions(Options o)
    {
        o.hsp = o.streamHsp;
        o.keepHost = true;
        o.narrow = true;
        o.receiveBuffer = kReceiveBuffer;
        o.sources = 1;
        o.window = 16;
        o.password.clear();
        return o;
    }

    // The new connection takes the session's place while the old one is
    // still open and unread; the old one is closed once the new one is in.
    void Return(size_t index)
    {
        Session& s = m_client.Sessions()[index];
        RelayEnd relay = FindRelayEnd(m_options.port, s.fd);
        m_stalled += relay.queued >= kStalledBytes ? 1 : 0;
        bool closed = relay.closed || PeerClosed(s.fd);
        m_closedByRelay += closed ? 1 : 0;
        char text[200];
        std::snprintf(text, sizeof text, "from port %u after %.1f s of silence; the relay held %ld unacknowledged bytes for it%s",
                      LocalPort(s.fd), m_silences[index], relay.queued, closed ? " and had closed it" : "");
        m_lastReturn[index] = text;
        uint64_t next = s.nextNumber;
        m_ids[index] = s.sessionId;
        // What the old connection still brings is read after the return.
        m_oldIn[index] = s.in;
        m_oldNext[index] = s.nextNumber;
        m_oldSynced[index] = s.sawFirstLine;
        m_oldGapAllowed[index] = s.gapAllowed;
        m_held[index] = m_client.Release(s);
        m_client.Start(index, m_ids[index]);
        Session& back = m_client.Sessions()[index];
        back.lines = true;
        back.lineWidth = kRateLineWidth;
        back.nextNumber = next;
        // A client the relay had let go (its write time-out) left the host's
        // output to the reconnect buffer alone, which keeps only the newest
        // of it: its replay may begin past what the client saw. A client
        // still attached must find in the replay and what follows it every
        // byte its old connection never got, with the default reconnect
        // buffer: the relay keeps all it could not hand to the old socket.
        back.gapAllowed = closed;
        ++m_returns;
    }

    bool Resumed(size_t index, std::string& problem)
    {
        Session& s = m_client.Sessions()[index];
        if (m_client.LastError() != "0" || s.sessionId != m_ids[index]) {
            problem = "silent client's return answered errorstatus " + m_client.LastError();
            return false;
        }
        // Everything the old connection's socket got counts as received:
        // the new one must go on at or before the first line it lacks.
        Session old;
        old.lines = true;
        old.lineWidth = kRateLineWidth;
        old.in = m_oldIn[index];
        old.nextNumber = m_oldNext[index];
        old.sawFirstLine = m_oldSynced[index];
        old.gapAllowed = m_oldGapAllowed[index];
        bool drained = DrainOld(index, old.in);
        close(m_held[index]);
        m_held[index] = -1;
        if (!drained) {
            problem = "the displaced connection of stream session " + std::to_string(index) + " was never closed";
            return false;
        }
        uint64_t lostBefore = old.linesLost;
        if (!Consume(old, problem)) {
            problem += " (the displaced connection of stream session " + std::to_string(index) + ")";
            return false;
        }
        m_lost += old.linesLost - lostBefore;
        m_lines += old.nextNumber - m_oldNext[index];
        s.nextNumber = old.nextNumber;
        ++m_resumed;
        return Check(s, problem);
    }

    // Reads the displaced connection to its end, which the relay closed
    // behind what it had handed to its socket.
    bool DrainOld(size_t index, std::string& in)
    {
        char buf[65536];
        const uint64_t end = NowNs() + kDrainSeconds * kNsPerSecond;
        for (;;) {
            ssize_t got = read(m_held[index], buf, sizeof buf);
            if (got > 0) {
                in.append(buf, static_cast<size_t>(got));
                m_drainedBytes += static_cast<uint64_t>(got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                return true;
            } else if (NowNs() >= end) {
                return false;
            } else {
                Pause(0.001);
            }
        }
    }

    bool Check(Session& s, std::string& problem)
    {
        uint64_t before = s.nextNumber;
        uint64_t lostBefore = s.linesLost;
        bool ok = Consume(s, problem);
        m_lost += s.linesLost - lostBefore;
        if (!ok) {
            size_t index = static_cast<size_t>(&s - m_client.Sessions().data());
            problem += " (stream session " + std::to_string(index) + ", last return " + m_lastReturn[index] +
                       "; this connection brought " + DescribeRuns(s) + ")";
        }
        m_lines += s.nextNumber > before ? s.nextNumber - before : 0;
        return ok;
    }

    // What a connection whose stream broke brings, as runs of consecutive
    // line numbers: what has come and what comes within a second more.
    std::string DescribeRuns(Session& s)
    {
        char buf[65536];
        const uint64_t end = NowNs() + kNsPerSecond;
        while (s.fd >= 0 && NowNs() < end && s.in.size() < (16u << 20)) {
            ssize_t got = m_client.Recv(s, buf, sizeof buf);
            if (got > 0) {
                s.in.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            } else {
                Pause(0.001);
            }
        }
        std::string runs;
        int count = 0;
        uint64_t first = 0, last = 0;
        bool open = false;
        size_t at = 0, lineEnd;
        auto close = [&] {
            if (open && count++ < 8) {
                runs += (runs.empty() ? "" : ", ") + std::to_string(first) + ".." + std::to_string(last);
            }
        };
        while ((lineEnd = s.in.find('\n', at)) != std::string::npos) {
            uint64_t n = 0;
            if (ParseLine(s.in.substr(at, lineEnd - at), s.lineWidth, n)) {
                if (!open || n != last + 1) {
                    close();
                    first = n;
                    open = true;
                }
                last = n;
            }
            at = lineEnd + 1;
        }
        close();
        return std::to_string(s.in.size()) + " bytes, lines " + (runs.empty() ? "none" : runs) +
               (count > 8 ? " and " + std::to_string(count - 8) + " more runs" : "");
    }

    Options m_options;
    Client m_client;
    std::mt19937_64 m_rng{4242};
    std::vector<int> m_held;
    std::vector<uint64_t> m_silentUntil;
    std::vector<std::string> m_oldIn;
    std::vector<uint64_t> m_oldNext;
    std::vector<bool> m_oldSynced;
    std::vector<bool> m_oldGapAllowed;
    uint64_t m_drainedBytes = 0;
    std::vector<double> m_silences;
    std::vector<std::string> m_lastReturn;
    std::vector<std::string> m_ids;
    uint64_t m_nextDrop = 0;
    uint64_t m_lost = 0;
    uint64_t m_drops = 0, m_long = 0, m_returns = 0, m_resumed = 0, m_stalled = 0, m_closedByRelay = 0, m_lines = 0;
};

int Soak(Options o, SSL_CTX* tls)
{
    o.keepHost = o.resume;
    Client client(o, tls);
    // Even sessions echo numbered text, odd ones read numbered lines from the host.
    int half = o.sessions / 2;
    bool ok = client.Open(half, "e", false, 120) && client.Open(o.sessions - half, "l20\n", false, 120);
    client.SetFirst(std::string(), false);
    auto& sessions = client.Sessions();
    for (size_t i = static_cast<size_t>(half); i < sessions.size(); ++i) {
        sessions[i].lines = true;
    }
    std::string problem;
    // The stream sessions' events come through the soak's own epoll.
    constexpr uint64_t kStreamEvents = UINT64_MAX;
    std::unique_ptr<SilentStreams> streams;
    if (ok && o.streams > 0) {
        streams = std::make_unique<SilentStreams>(o, tls);
        ok = streams->Open(problem);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kStreamEvents;
        epoll_ctl(client.Epoll(), EPOLL_CTL_ADD, streams->Epoll(), &ev);
    }
    std::mt19937_64 rng(777);
    uint64_t kills = 0, resumes = 0, news = 0, echoBytes = 0, lineCount = 0;
    const uint64_t start = NowNs();
    const uint64_t end = start + static_cast<uint64_t>(o.seconds * 1e9);
    uint64_t nextKill = start;
    uint64_t nextEcho = start;
    std::vector<epoll_event> events(1024);
    while (ok && NowNs() < end) {
        uint64_t now = NowNs();
        if (streams) {
            streams->Tick(now);
        }
        if (now >= nextKill && o.killPerSecond > 0) {
            nextKill = now + static_cast<uint64_t>(1e9 / o.killPerSecond);
            size_t index = rng() % sessions.size();
            Session& victim = sessions[index];
            if (victim.state == State::Ready && victim.fd >= 0) {
                ++kills;
                client.Close(victim, true);
                bool lines = victim.lines;
                uint64_t next = victim.nextNumber;
                std::string id = victim.sessionId;
                if (o.resume && lines) {
                    client.Start(index, id);
                    sessions[index].lines = true;
                    sessions[index].nextNumber = next;
                    ++resumes;
                } else {
                    client.Start(index, std::string());
                    sessions[index].lines = lines;
                    ++news;
                }
            }
        }
        if (now >= nextEcho) {
            nextEcho = now + 20000000ull;
            for (Session& s : sessions) {
                if (!s.lines && s.state == State::Ready && s.fd >= 0 && s.owed.size() < 4096) {
                    std::string text = "c" + std::to_string(s.echoCounter++) + "\n";
                    if (client.Send(s, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
                        s.owed += text;
                        echoBytes += text.size();
                    }
                }
            }
        }
        int n = epoll_wait(client.Epoll(), events.data(), static_cast<int>(events.size()), 5);
        for (int i = 0; ok && i < n; ++i) {
            if (events[i].data.u64 == kStreamEvents) {
                ok = streams->Serve(problem);
                continue;
            }
            size_t index = events[i].data.u64;
            Session& s = sessions[index];
            if (s.state != State::Ready) {
                bool lines = s.lines;
                uint64_t next = s.nextNumber;
                State before = s.state;
                // The first command goes out once the relay has answered; a
                // resumed line session needs none (the host keeps writing).
                client.Step(index, events[i].events);
                if (s.state == State::Failed) {
                    problem = "session could not be opened or resumed: " + client.LastFailure() + ", last errorstatus " +
                              client.LastError();
                    ok = false;
                    break;
                }
                if (before != State::Ready && s.state == State::Ready) {
                    bool resumed = lines && next > 0 && o.resume;
                    s.lines = lines;
                    s.nextNumber = next;
                    if (lines && !resumed) {
                        if (client.Send(s, "l20\n", 4) != 4) {
                            ok = false;
                        }
                    } else if (!lines) {
                        if (client.Send(s, "e", 1) != 1) {
                            ok = false;
                        }
                    }
                    if (resumed && client.LastError() != "0") {
                        problem = "resumption answered errorstatus " + client.LastError();
                        ok = false;
                    }
                    if (!Consume(s, problem)) {
                        ok = false;
                    }
                }
                continue;
            }
            char buf[65536];
            ssize_t got = client.Recv(s, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                problem = "relay closed a live session";
                ok = false;
                break;
            }
            if (got > 0) {
                s.in.append(buf, static_cast<size_t>(got));
                uint64_t before = s.nextNumber;
                if (!Consume(s, problem)) {
                    ok = false;
                    break;
                }
                lineCount += s.nextNumber - before;
            }
        }
    }
    std::string streamProblem;
    if (streams && !streams->Print(streamProblem) && ok) {
        ok = false;
        problem = streamProblem;
    }
    std::printf("soak_seconds %.1f\nsoak_sessions %d\nsoak_kills %llu\nsoak_resumed %llu\nsoak_new_sessions %llu\n"
                "soak_echo_bytes %llu\nsoak_lines_checked %llu\nsoak_result %s\n",
                Seconds(NowNs() - start), o.sessions, static_cast<unsigned long long>(kills),
                static_cast<unsigned long long>(resumes), static_cast<unsigned long long>(news),
                static_cast<unsigned long long>(echoBytes), static_cast<unsigned long long>(lineCount),
                ok ? "ok" : problem.c_str());
    return ok ? 0 : 1;
}

// A client context that takes any certificate: the benchmark measures the
// relay, not the trust chain. Every connection makes a full handshake (no
// session is offered for reuse).
SSL_CTX* MakeTlsContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    return ctx;
}

// Resumes silently dropped clients: each session's host writes a rate
// stream to a client that stops reading (its connection stays open); once
// it has been silent for --silence seconds, a new connection asks for the
// session by its ID, timed from its connect to the HSP reply and to the
// first kept byte behind it. The new connection then falls silent in turn,
// and the old one is closed only after the new one is in.
int SilentResume(Options o, SSL_CTX* tls)
{
    o.keepHost = true;
    o.narrow = true;
    Client client(o, tls);
    auto& sessions = client.Sessions();
    const std::string command = "r" + std::to_string(o.rate) + "\n";
    bool ok = client.Open(o.sessions, command, false, 60) && client.Ready() == o.sessions;
    client.SetFirst(std::string(), false);
    std::vector<uint64_t> silentSince(sessions.size(), NowNs());
    for (Session& s : sessions) {
        client.Unwatch(s);
        s.in.clear();
    }
    std::vector<uint64_t> replies, kept;
    long queueMin = -1;
    long queueMax = -1;
    uint64_t failures = 0;
    for (int i = 0; ok && i < o.resumes; ++i) {
        size_t index = static_cast<size_t>(i) % sessions.size();
        uint64_t due = silentSince[index] + static_cast<uint64_t>(o.silence * 1e9);
        uint64_t now = NowNs();
        if (due > now) {
            Pause(Seconds(due - now));
        }
        Session& s = sessions[index];
        long queued = FindRelayEnd(o.port, s.fd).queued;
        queueMin = queueMin < 0 ? queued : std::min(queueMin, queued);
        queueMax = std::max(queueMax, queued);
        std::string id = s.sessionId;
        int old = client.Release(s);
        client.Start(index, id);
        bool in = client.Until([&s] { return s.state == State::Failed || s.firstByteNs != 0; }, NowNs() + 10 * kNsPerSecond);
        close(old);
        if (!in || s.state != State::Ready || client.LastError() != "0" || s.sessionId != id) {
            std::fprintf(stderr, "silent client %zu did not come back: errorstatus '%s', state %d, reply %s\n", index,
                         client.LastError().c_str(), static_cast<int>(s.state), s.replyNs ? "in" : "missing");
            ++failures;
            // A new session with its own stream takes the place of the lost one.
            client.Close(s, false);
            client.SetFirst(command, false);
            client.Start(index, std::string());
            client.Until([&s] { return s.state == State::Failed || s.state == State::Ready; }, NowNs() + 10 * kNsPerSecond);
            client.SetFirst(std::string(), false);
            ok = s.state == State::Ready;
        } else {
            replies.push_back(s.replyNs - s.startNs);
            kept.push_back(s.firstByteNs - s.startNs);
        }
        client.Unwatch(s);
        s.in.clear();
        silentSince[index] = NowNs();
    }
    // Any byte ends the host's stream, and with it the session.
    for (Session& s : sessions) {
        if (s.fd >= 0) {
            client.Send(s, "q", 1);
        }
    }
    Pause(0.5);
    std::printf("silent_sessions %d\nsilent_failures %llu\nsilent_relay_queue_min_bytes %ld\nsilent_relay_queue_max_bytes %ld\n",
                o.sessions, static_cast<unsigned long long>(failures), queueMin, queueMax);
    PrintPercentiles("silent_reply", replies);
    PrintPercentiles("silent_kept", kept);
    if (!ok) {
        std::printf("silent_error the sessions could not be opened (%d of %d ready)\n", client.Ready(), o.sessions);
    }
    return ok && failures == 0 ? 0 : 1;
}

// A crowd of troublesome peers, held in place while fresh clients are timed.
class Crowd {
public:
    Crowd(const Options& o, SSL_CTX* tls) : m_options(CrowdOptions(o)), m_client(m_options, tls) {}

    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Opens the crowd and waits until it is in place: a silent client's
    // receive buffer is full, a handshake has had the server's answer, a
    // client of a non-reading host can send no more; then --settle seconds.
    bool Open()
    {
        const std::string& kind = m_options.crowd;
        std::string first;
        if (kind == "silent" || kind == "detached") {
            first = "r" + std::to_string(m_options.rate) + "\n";
        } else if (kind == "deafhost") {
            first = "s\n";
        }
        const uint64_t start = NowNs();
        bool opened = m_client.Open(m_options.crowdSessions, first, false, 120);
        const uint64_t end = NowNs() + 20 * kNsPerSecond;
        while (NowNs() < end && !InPlace()) {
            Serve(0.01);
        }
        m_inPlaceSeconds = Seconds(NowNs() - start);
        if (kind == "detached") {
            // The clients leave with their buffers full; their sessions
            // stay, and so do their hosts' streams.
            for (Session& s : m_client.Sessions()) {
                if (s.state == State::Ready && s.fd >= 0) {
                    m_detached += Shows(s) ? 1 : 0;
                    m_client.Close(s, false);
                }
            }
        }
        Serve(m_options.settle);
        return opened;
    }

    // Keeps the crowd going for the given time: the clients of non-reading
    // hosts send at the crowd's rate while their connections take bytes.
    void Serve(double seconds)
    {
        const uint64_t end = NowNs() + static_cast<uint64_t>(seconds * 1e9);
        do {
            if (m_options.crowd == "deafhost") {
                Type();
            }
            Pause(std::min(0.01, Seconds(end > NowNs() ? end - NowNs() : 0)));
        } while (NowNs() < end);
    }

    // rssBase and tcpBase: the relay's VmRSS and the machine's TCP memory
    // before the crowd; cpuPercent: the relay's processor use while the
    // fresh clients ran beside the crowd.
    void Print(long rssBase, long tcpBase, double cpuPercent) const
    {
        int ready = m_client.Ready();
        int evidence = m_detached;
        for (const Session& s : m_client.Sessions()) {
            evidence += s.state == State::Ready && s.fd >= 0 && Shows(s) ? 1 : 0;
        }
        const char* name = m_options.crowd == "silent"      ? "crowd_full"
                           : m_options.crowd == "detached"  ? "crowd_detached"
                           : m_options.crowd == "handshake" ? "crowd_answered"
                           : m_options.crowd == "deafhost"  ? "crowd_blocked"
                                                            : "crowd_unanswered";
        std::printf("crowd %s\ncrowd_sessions %d\ncrowd_ready %d\ncrowd_failures %d\n%s %d\ncrowd_in_place_s %.1f\n",
                    m_options.crowd.c_str(), m_options.crowdSessions, ready, m_options.crowdSessions - ready, name, evidence,
                    m_inPlaceSeconds);
        if (m_options.crowd == "deafhost") {
            std::printf("crowd_sent_bytes %llu\n", static_cast<unsigned long long>(m_typed));
        }
        if (m_options.pid > 0) {
            long rss = RssKb(m_options.pid);
            std::printf("crowd_rss_base_kb %ld\ncrowd_rss_kb %ld\ncrowd_rss_added_kb %ld\n", rssBase, rss, rss - rssBase);
            std::printf("crowd_cpu_percent %.1f\n", cpuPercent);
        }
        long tcp = TcpMemKb();
        std::printf("crowd_tcp_mem_base_kb %ld\ncrowd_tcp_mem_kb %ld\ncrowd_tcp_mem_added_kb %ld\n", tcpBase, tcp,
                    tcp - tcpBase);
        if (ready < m_options.crowdSessions) {
            std::printf("crowd_last_failure %s\n", m_client.LastFailure().c_str());
        }
    }

private:
    static Options CrowdOptions(Options o)
    {
        o.port = o.crowdPort;
        o.hsp = o.crowdHsp;
        // Only the detached crowd's sessions outlive their clients.
        o.keepHost = o.crowd == "detached";
        o.narrow = true;
        o.quiet = true;
        o.window = 64;
        o.tls = o.crowd == "handshake";
        o.stop = o.crowd == "handshake" ? Stop::AfterHello : o.crowd == "blackhole" ? Stop::AfterRequest : Stop::Never;
        o.password.clear();
        return o;
    }

    // What shows that a crowd session does what its kind says: a silent
    // client's buffer is full, a stalled handshake has the server's answer
    // unread, a client of a non-reading host could send no more; a client
    // of a black-holed host has no reply.
    bool Shows(const Session& s) const
    {
        const std::string& kind = m_options.crowd;
        if (kind == "silent" || kind == "detached") {
            return Unread(s.fd) >= kNarrowReceiveBuffer;
        }
        if (kind == "handshake") {
            return Unread(s.fd) > 0;
        }
        if (kind == "deafhost") {
            return s.pending;
        }
        return Unread(s.fd) == 0;
    }

    bool InPlace() const
    {
        if (m_options.crowd == "blackhole") {
            return true;
        }
        for (const Session& s : m_client.Sessions()) {
            if (s.state == State::Ready && !Shows(s)) {
                return false;
            }
        }
        return true;
    }

    // Sends each client's share of the rate since the last call; a client
    // whose connection takes nothing more is marked blocked (pending).
    void Type()
    {
        uint64_t now = NowNs();
        size_t share = static_cast<size_t>(static_cast<double>(m_options.rate) * Seconds(m_typedNs ? now - m_typedNs : 0));
        m_typedNs = now;
        std::string text(std::min<size_t>(share, 1 << 20), 'k');
        for (Session& s : m_client.Sessions()) {
            if (s.state != State::Ready || s.fd < 0 || text.empty()) {
                continue;
            }
            ssize_t put = write(s.fd, text.data(), text.size());
            m_typed += put > 0 ? static_cast<uint64_t>(put) : 0;
            s.pending = put < static_cast<ssize_t>(text.size());
        }
    }

    Options m_options;
    Client m_client;
    uint64_t m_typed = 0;
    uint64_t m_typedNs = 0;
    double m_inPlaceSeconds = 0;
    int m_detached = 0;
};

// Times fresh clients (connect, TLS handshake with --tls, HSP request and
// reply, first byte echoed) one at a time beside a crowd of peers that do
// not play along; see Crowd.
int CrowdTest(const Options& o, SSL_CTX* tls)
{
    if (o.crowdSessions <= 0 || o.crowdPort == 0) {
        std::fprintf(stderr, "loadclient: the crowd test needs --crowd-sessions and --crowd-port\n");
        return 2;
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> crowdTls(o.crowd == "handshake" ? MakeTlsContext() : nullptr,
                                                               SSL_CTX_free);
    long rssBase = RssKb(o.pid);
    long tcpBase = TcpMemKb();
    Crowd crowd(o, crowdTls.get());
    bool opened = crowd.Open();
    const double cpuStart = CpuSeconds(o.pid);
    const uint64_t probesStart = NowNs();
    Client probe(o, tls);
    std::vector<uint64_t> samples;
    int failures = 0;
    int failedInRow = 0;
    for (int i = 0; i < o.probes && failedInRow < 3; ++i) {
        probe.Open(1, "e", true, 5);
        Session& s = probe.Sessions().back();
        if (s.state == State::Ready) {
            samples.push_back(s.readyNs - s.startNs);
            failedInRow = 0;
        } else {
            ++failures;
            ++failedInRow;
            std::fprintf(stderr, "fresh client %d beside the %s crowd got no echo within 5 s\n", i, o.crowd.c_str());
        }
        probe.Close(s, false);
        crowd.Serve(0.05);
    }
    const double probeSeconds = Seconds(NowNs() - probesStart);
    crowd.Print(rssBase, tcpBase, probeSeconds > 0 ? 100 * (CpuSeconds(o.pid) - cpuStart) / probeSeconds : 0);
    std::printf("probe_failures %zu\n", static_cast<size_t>(o.probes) - samples.size());
    PrintPercentiles("probe", samples);
    return opened && failures == 0 ? 0 : 1;
}

// Memory after load: waves of TLS handshakes that stall after the
// ClientHello (to --crowd-port) and then leave, then --seconds of bad HSP
// frames (a checksum that does not match, to --port) from 16 connections at
// a time; the relay's VmRSS before, at its highest and --settle seconds
// after the load (the lowest seen then, sampled every second).
int AfterLoad(const Options& o)
{
    if (o.pid <= 0 || o.crowdPort == 0) {
        std::fprintf(stderr, "loadclient: the afterload test needs --pid and --crowd-port\n");
        return 2;
    }
    const long base = RssKb(o.pid);
    long peak = base;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(MakeTlsContext(), SSL_CTX_free);
    Options h = o;
    h.port = o.crowdPort;
    h.tls = true;
    h.stop = Stop::AfterHello;
    h.narrow = true;
    h.quiet = true;
    h.window = 64;
    int handshakes = 0;
    for (int wave = 0; wave < o.waves; ++wave) {
        Client client(h, tls.get());
        client.Open(o.sessions, std::string(), false, 120);
        handshakes += client.Ready();
        Pause(0.5);
        peak = std::max(peak, RssKb(o.pid));
    }
    std::string frame = HspFrame("host;" + o.hsp);
    frame[10] = frame[10] == '0' ? '1' : '0';
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 16; ++i) {
        senders.emplace_back([&] {
            char buffer[4096];
            while (!stop.load()) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(o.port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                timeval limit{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
                    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
                    }
                    ++frames;
                }
                close(fd);
            }
        });
    }
    const uint64_t end = NowNs() + static_cast<uint64_t>(o.seconds * 1e9);
    while (NowNs() < end) {
        Pause(0.5);
        peak = std::max(peak, RssKb(o.pid));
    }
    stop = true;
    for (std::thread& t : senders) {
        t.join();
    }
    long after = RssKb(o.pid);
    for (int i = 0; i < static_cast<int>(o.settle); ++i) {
        Pause(1);
        after = std::min(after, RssKb(o.pid));
    }
    std::printf("afterload_handshakes %d\nafterload_bad_frames %llu\nafterload_rss_base_kb %ld\nafterload_rss_peak_kb %ld\n"
                "afterload_rss_after_kb %ld\n",
                handshakes, static_cast<unsigned long long>(frames.load()), base, peak, after);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--keep-host") { o.keepHost = true; continue; }
        if (a == "--resume") { o.resume = true; continue; }
        if (a == "--tls") { o.tls = true; continue; }
        ++i;
        if (a == "--test") o.test = v;
        else if (a == "--port") o.port = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--hsp") o.hsp = v;
        else if (a == "--password") o.password = v;
        else if (a == "--sessions") o.sessions = std::max(1, std::atoi(v));
        else if (a == "--window") o.window = std::max(1, std::atoi(v));
        else if (a == "--seconds") o.seconds = std::atof(v);
        else if (a == "--interval-us") o.intervalUs = std::strtoull(v, nullptr, 10);
        else if (a == "--bytes") o.bytes = std::strtoull(v, nullptr, 10);
        else if (a == "--pid") o.pid = std::atoi(v);
        else if (a == "--kills-per-second") o.killPerSecond = std::atof(v);
        else if (a == "--sources") o.sources = std::clamp(std::atoi(v), 1, 254);
        else if (a == "--attached-max") o.attachedMax = std::max(0, std::atoi(v));
        else if (a == "--wave") o.wave = std::max(0, std::atoi(v));
        else if (a == "--resumes") o.resumes = std::max(1, std::atoi(v));
        else if (a == "--piece") o.piece = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
        else if (a == "--rate") o.rate = std::max<uint64_t>(64, std::strtoull(v, nullptr, 10));
        else if (a == "--crowd") o.crowd = v;
        else if (a == "--crowd-sessions") o.crowdSessions = std::max(0, std::atoi(v));
        else if (a == "--crowd-port") o.crowdPort = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--crowd-hsp") o.crowdHsp = v;
        else if (a == "--probes") o.probes = std::max(1, std::atoi(v));
        else if (a == "--waves") o.waves = std::max(1, std::atoi(v));
        else if (a == "--settle") o.settle = std::max(0.0, std::atof(v));
        else if (a == "--silence") o.silence = std::max(0.0, std::atof(v));
        else if (a == "--streams") o.streams = std::max(0, std::atoi(v));
        else if (a == "--stream-hsp") o.streamHsp = v;
        else if (a == "--silent-drops-per-second") o.silentDropsPerSecond = std::atof(v);
        else {
            std::fprintf(stderr, "loadclient: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.port == 0) {
        std::fprintf(stderr,
                     "usage: loadclient --test latency|bulk|setup|memory|resume|silentresume|crowd|soak --port P "
                     "[--hsp HOST] [--tls | --password P] ...\n");
        return 2;
    }
    if (o.test == "crowd" && o.crowd != "silent" && o.crowd != "detached" && o.crowd != "handshake" &&
        o.crowd != "deafhost" && o.crowd != "blackhole") {
        std::fprintf(stderr, "loadclient: --crowd silent|detached|handshake|deafhost|blackhole\n");
        return 2;
    }
    if (o.streams > 0 && o.streamHsp.empty()) {
        std::fprintf(stderr, "loadclient: --streams needs --stream-hsp\n");
        return 2;
    }
    if (!o.password.empty() && (o.hsp.empty() || o.tls)) {
        std::fprintf(stderr, "loadclient: --password needs --hsp and no --tls\n");
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(o.tls ? MakeTlsContext() : nullptr, SSL_CTX_free);
    if (o.tls && !tls) {
        std::fprintf(stderr, "loadclient: no TLS context\n");
        return 1;
    }
    if (o.test == "latency") return Latency(o, tls.get());
    if (o.test == "bulk") return Bulk(o, tls.get());
    if (o.test == "setup") return Setup(o, tls.get());
    if (o.test == "memory") return Memory(o, tls.get());
    if (o.test == "resume") return Resume(o, tls.get());
    if (o.test == "soak") return Soak(o, tls.get());
    if (o.test == "silentresume") return SilentResume(o, tls.get());
    if (o.test == "crowd") return CrowdTest(o, tls.get());
    if (o.test == "afterload") return AfterLoad(o);
    std::fprintf(stderr, "loadclient: unknown test %s\n", o.test.c_str());
    return 2;
}
