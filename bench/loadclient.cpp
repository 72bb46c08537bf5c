// Load client for the relay benchmarks and the soak test. It opens sessions
// through a relay (speaking HSP when --hsp names a host service, otherwise
// talking directly as to a plain TCP relay or the host itself), over plain
// TCP, TLS (--tls) or the HSP link cipher (--password), drives bench/echohost,
// and prints one "name value" line per figure.
#include <algorithm>
#include <arpa/inet.h>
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
#include <random>
#include <string>
#include <string_view>
#include <sys/epoll.h>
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

long RssKb(int pid)
{
    if (pid <= 0) {
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "r");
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

void Pause(double seconds)
{
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    nanosleep(&ts, nullptr);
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
    // Soak bookkeeping: the next number expected on a line stream, or the
    // echo text still owed.
    bool lines = false;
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
    int Epoll() const { return m_epoll; }
    uint64_t Failures() const { return m_failures; }
    std::string LastError() const { return m_lastError; }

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
            Fail(s);
            return;
        }
        int one = 1;
        setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (m_options.sources > 1) {
            // The port is chosen at connect time, per destination.
            setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(index % static_cast<size_t>(m_options.sources)));
            if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                Fail(s);
                return;
            }
        }
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_options.port);
        int rc = connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) {
            Fail(s);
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

    void Fail(Session& s)
    {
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
                Fail(s);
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
            Fail(s);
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
        if (!s.ssl || SSL_set_fd(s.ssl, s.fd) != 1) {
            Fail(s);
            return;
        }
        SSL_set_connect_state(s.ssl);
        s.state = State::Handshake;
        Handshake(index);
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
        Fail(s);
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
            Fail(s);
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
        if (ReplyField(reply, "status") != "1") {
            std::fprintf(stderr, "HSP reply refused: %s\n", reply.c_str());
            Fail(s);
            return;
        }
        m_lastError = ReplyField(reply, "errorstatus");
        s.sessionId = ReplyField(reply, "sessionid");
        if (!m_digest.empty() && !StartCipher(s, reply)) {
            std::fprintf(stderr, "HSP reply does not start the link cipher: %s\n", reply.c_str());
            Fail(s);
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
            Fail(s);
            return;
        }
        s.state = m_probe ? State::Probe : State::Ready;
        if (!m_probe) {
            s.readyNs = NowNs();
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
    std::printf("%s_p50_us %.1f\n%s_p99_us %.1f\n%s_p999_us %.1f\n", name, at(0.5), name, at(0.99), name, at(0.999));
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
    std::vector<epoll_event> events(256);
    auto until = [&](auto done, uint64_t deadline) {
        while (!done() && NowNs() < deadline) {
            int n = epoll_wait(client.Epoll(), events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; ++i) {
                client.Step(events[i].data.u64, events[i].events);
            }
        }
        return done();
    };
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
                if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
                    continue;
                }
                uint64_t n = std::strtoull(text.c_str(), nullptr, 10);
                if (n > s.nextNumber) {
                    problem = "gap after resumption: expected at most " + std::to_string(s.nextNumber) + " got " + text;
                    return false;
                }
                s.sawFirstLine = true;
                s.nextNumber = n + 1;
                continue;
            }
            if (text != std::to_string(s.nextNumber)) {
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
    std::mt19937_64 rng(777);
    uint64_t kills = 0, resumes = 0, news = 0, echoBytes = 0, lineCount = 0;
    const uint64_t start = NowNs();
    const uint64_t end = start + static_cast<uint64_t>(o.seconds * 1e9);
    uint64_t nextKill = start;
    uint64_t nextEcho = start;
    std::vector<epoll_event> events(1024);
    std::string problem;
    while (ok && NowNs() < end) {
        uint64_t now = NowNs();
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
        for (int i = 0; i < n; ++i) {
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
                    problem = "session could not be opened or resumed (" + client.LastError() + ")";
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
        else {
            std::fprintf(stderr, "loadclient: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.port == 0) {
        std::fprintf(stderr,
                     "usage: loadclient --test latency|bulk|setup|memory|resume|soak --port P [--hsp HOST] "
                     "[--tls | --password P] ...\n");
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
    std::fprintf(stderr, "loadclient: unknown test %s\n", o.test.c_str());
    return 2;
}
