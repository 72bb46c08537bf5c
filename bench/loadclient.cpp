// Load client for the relay benchmarks and the soak test. It opens sessions
// through a relay (speaking HSP when --hsp names a host service, otherwise
// talking directly as to a plain TCP relay or the host itself), drives
// bench/echohost, and prints one "name value" line per figure.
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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <random>
#include <string>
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
};

// The HSP request frame with an MD5 checksum (the *HSP flavour).
std::string HspFrame(const std::string& body)
{
    static const char kC1[] = "QuillarchHSP-C1:";
    static const char kC2[] = ":C2-QuillarchHSP";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, kC1, 16);
    EVP_DigestUpdate(ctx, body.data(), body.size());
    EVP_DigestUpdate(ctx, kC2, 16);
    EVP_DigestFinal_ex(ctx, digest, &digestLength);
    EVP_MD_CTX_free(ctx);
    char head[64];
    std::snprintf(head, sizeof head, "*HSP%06zu", body.size() + 32);
    std::string frame = head;
    for (unsigned int i = 0; i < digestLength; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        frame += hex;
    }
    return frame + body;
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

enum class State { Connecting, Reply, Probe, Ready, Failed };

struct Session {
    int fd = -1;
    State state = State::Connecting;
    std::string in;
    std::string sessionId;
    uint64_t startNs = 0;
    uint64_t readyNs = 0;
    uint64_t sentNs = 0;
    uint64_t dueNs = 0;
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
    explicit Client(const Options& options) : m_options(options), m_epoll(epoll_create1(EPOLL_CLOEXEC)) {}

    ~Client()
    {
        for (Session& s : m_sessions) {
            if (s.fd >= 0) {
                close(s.fd);
            }
        }
        close(m_epoll);
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::vector<Session>& Sessions() { return m_sessions; }
    int Epoll() const { return m_epoll; }
    uint64_t Failures() const { return m_failures; }

    // Opens count sessions, at most window at a time; each is ready once the
    // relay has answered (HSP) and the first command has been sent; with
    // probe the session is ready only after one byte has come back.
    bool Open(int count, const std::string& first, bool probe, double limitSeconds)
    {
        m_first = first;
        m_probe = probe;
        size_t base = m_sessions.size();
        m_sessions.resize(base + static_cast<size_t>(count));
        size_t next = base;
        int inFlight = 0;
        int done = 0;
        const uint64_t end = NowNs() + static_cast<uint64_t>(limitSeconds * 1e9);
        std::vector<epoll_event> events(1024);
        while (done < count && NowNs() < end) {
            while (inFlight < m_options.window && next < m_sessions.size()) {
                Start(next++, std::string());
                ++inFlight;
            }
            int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                size_t index = events[i].data.u64;
                Session& s = m_sessions[index];
                State before = s.state;
                Step(index, events[i].events);
                if (before != State::Ready && before != State::Failed &&
                    (s.state == State::Ready || s.state == State::Failed)) {
                    --inFlight;
                    ++done;
                }
            }
        }
        return done == count;
    }

    void Start(size_t index, const std::string& resumeId)
    {
        Session& s = m_sessions[index];
        s = Session();
        s.startNs = NowNs();
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_options.port);
        int rc = connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) {
            Fail(s);
            return;
        }
        s.sessionId = resumeId;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = index;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, s.fd, &ev);
    }

    void Fail(Session& s)
    {
        if (s.fd >= 0) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, s.fd, nullptr);
            close(s.fd);
        }
        s.fd = -1;
        s.state = State::Failed;
        ++m_failures;
    }

    void Step(size_t index, uint32_t events)
    {
        Session& s = m_sessions[index];
        if (s.state == State::Connecting) {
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
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = index;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, s.fd, &ev);
            if (m_options.hsp.empty()) {
                Begin(s);
                return;
            }
            std::string body = "host;" + m_options.hsp;
            if (!m_options.keepHost) {
                body += ";disconnecthost;3";
            }
            if (!s.sessionId.empty()) {
                body += ";sessionid;" + s.sessionId;
            }
            std::string frame = HspFrame(body);
            if (write(s.fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
                Fail(s);
                return;
            }
            s.state = State::Reply;
            return;
        }
        char buf[8192];
        ssize_t got = read(s.fd, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            Fail(s);
            return;
        }
        if (got < 0) {
            return;
        }
        s.in.append(buf, static_cast<size_t>(got));
        if (s.state == State::Reply) {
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
            Begin(s);
            return;
        }
        if (s.state == State::Probe) {
            s.in.clear();
            s.state = State::Ready;
            s.readyNs = NowNs();
        }
    }

    void Begin(Session& s)
    {
        std::string out = m_first + (m_probe ? "." : "");
        if (!out.empty() && write(s.fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
            Fail(s);
            return;
        }
        s.state = m_probe ? State::Probe : State::Ready;
        if (!m_probe) {
            s.readyNs = NowNs();
        }
    }

    std::string LastError() const { return m_lastError; }

    void SetFirst(const std::string& first, bool probe)
    {
        m_first = first;
        m_probe = probe;
    }

private:
    const Options& m_options;
    int m_epoll;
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

int Latency(const Options& o)
{
    Client client(o);
    if (!client.Open(o.sessions, "e", true, 120)) {
        std::printf("latency_error opened %zu failures %llu\n", client.Sessions().size(),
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
                s.pending = write(s.fd, "k", 1) == 1;
            }
        }
        int n = epoll_wait(client.Epoll(), events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < n; ++i) {
            Session& s = sessions[events[i].data.u64];
            char buf[256];
            ssize_t got = read(s.fd, buf, sizeof buf);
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

int Bulk(const Options& o)
{
    Client client(o);
    std::string command = "b" + std::to_string(o.bytes) + "\n";
    if (!client.Open(o.sessions, command, false, 60)) {
        std::printf("bulk_error failures %llu\n", static_cast<unsigned long long>(client.Failures()));
        return 1;
    }
    auto& sessions = client.Sessions();
    const uint64_t start = NowNs();
    const uint64_t end = start + 300ull * 1000000000ull;
    uint64_t total = 0;
    int finished = 0;
    std::vector<char> buf(1 << 18);
    std::vector<epoll_event> events(256);
    double firstDone = 0;
    while (finished < o.sessions && NowNs() < end) {
        int n = epoll_wait(client.Epoll(), events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Session& s = sessions[events[i].data.u64];
            for (int round = 0; round < 16; ++round) {
                ssize_t got = read(s.fd, buf.data(), buf.size());
                if (got <= 0) {
                    break;
                }
                s.received += static_cast<uint64_t>(got);
                total += static_cast<uint64_t>(got);
                if (s.received >= o.bytes) {
                    ++finished;
                    s.readyNs = NowNs();
                    if (firstDone == 0) {
                        firstDone = Seconds(s.readyNs - s.startNs);
                    }
                    epoll_ctl(client.Epoll(), EPOLL_CTL_DEL, s.fd, nullptr);
                    break;
                }
            }
        }
    }
    double elapsed = Seconds(NowNs() - start);
    std::printf("sessions %d\nbulk_bytes %llu\nbulk_total_MBps %.1f\n", o.sessions,
                static_cast<unsigned long long>(total), static_cast<double>(total) / elapsed / 1e6);
    double slowest = 0;
    for (Session& s : sessions) {
        slowest = std::max(slowest, Seconds(s.readyNs - s.startNs));
    }
    std::printf("bulk_per_session_MBps %.1f\n", static_cast<double>(o.bytes) / std::max(slowest, 1e-9) / 1e6);
    return finished == o.sessions ? 0 : 1;
}

int Setup(const Options& o)
{
    Client client(o);
    uint64_t start = NowNs();
    bool ok = client.Open(o.sessions, "e", true, 120);
    double elapsed = Seconds(NowNs() - start);
    std::vector<uint64_t> samples;
    for (Session& s : client.Sessions()) {
        if (s.state == State::Ready) {
            samples.push_back(s.readyNs - s.startNs);
        }
    }
    std::printf("sessions %d\nsetup_failures %llu\nsetup_per_s %.0f\n", o.sessions,
                static_cast<unsigned long long>(client.Failures()), static_cast<double>(samples.size()) / elapsed);
    PrintPercentiles("setup", samples);
    return ok ? 0 : 1;
}

void Pause(double seconds)
{
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    nanosleep(&ts, nullptr);
}

int Memory(const Options& o)
{
    Pause(0.5);
    long base = TreeRssKb(o.pid);
    int opened = 0;
    int ok = 0;
    {
        Client client(o);
        uint64_t start = NowNs();
        client.Open(o.sessions, "e", true, 600);
        double elapsed = Seconds(NowNs() - start);
        for (Session& s : client.Sessions()) {
            ok += s.state == State::Ready;
        }
        opened = ok;
        Pause(1.0);
        long attached = TreeRssKb(o.pid);
        std::printf("sessions %d\nmemory_open_failures %llu\nmemory_setup_per_s %.0f\n", ok,
                    static_cast<unsigned long long>(client.Failures()), ok / elapsed);
        std::printf("rss_base_kb %ld\nrss_attached_kb %ld\nrss_per_attached_kb %.2f\n", base, attached,
                    ok > 0 ? static_cast<double>(attached - base) / ok : 0.0);
    }
    Pause(3.0);
    long detached = TreeRssKb(o.pid);
    std::printf("rss_detached_kb %ld\nrss_per_detached_kb %.2f\n", detached,
                opened > 0 ? static_cast<double>(detached - base) / opened : 0.0);
    return 0;
}

// Kills one session abruptly (reset, unread bytes lost as with SIGKILL).
void Abort(Client& client, Session& s)
{
    linger hard{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    epoll_ctl(client.Epoll(), EPOLL_CTL_DEL, s.fd, nullptr);
    close(s.fd);
    s.fd = -1;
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

int Soak(Options o)
{
    o.keepHost = o.resume;
    Client client(o);
    // Even sessions echo numbered text, odd ones read numbered lines from the host.
    int half = o.sessions / 2;
    bool ok = client.Open(half, "e", false, 120) && client.Open(o.sessions - half, "l20\n", false, 120);
    client.SetFirst(std::string(), false);
    auto& sessions = client.Sessions();
    for (size_t i = static_cast<size_t>(half); i < sessions.size(); ++i) {
        sessions[i].lines = true;
    }
    std::mt19937_64 rng(777);
    uint64_t kills = 0, resumes = 0, news = 0, errors = 0, echoBytes = 0, lineCount = 0, replies = 0;
    std::vector<std::string> lastError;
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
                Abort(client, victim);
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
                    if (write(s.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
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
                    ++errors;
                    problem = "session could not be opened or resumed (" + client.LastError() + ")";
                    lastError.push_back(problem);
                    ok = false;
                    break;
                }
                if (before != State::Ready && s.state == State::Ready) {
                    ++replies;
                    bool resumed = lines && next > 0 && o.resume;
                    s.lines = lines;
                    s.nextNumber = next;
                    if (lines && !resumed) {
                        if (write(s.fd, "l20\n", 4) != 4) {
                            ok = false;
                        }
                    } else if (!lines) {
                        if (write(s.fd, "e", 1) != 1) {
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
            ssize_t got = read(s.fd, buf, sizeof buf);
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
    (void)replies;
    (void)errors;
    return ok ? 0 : 1;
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
        ++i;
        if (a == "--test") o.test = v;
        else if (a == "--port") o.port = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--hsp") o.hsp = v;
        else if (a == "--sessions") o.sessions = std::max(1, std::atoi(v));
        else if (a == "--window") o.window = std::max(1, std::atoi(v));
        else if (a == "--seconds") o.seconds = std::atof(v);
        else if (a == "--interval-us") o.intervalUs = std::strtoull(v, nullptr, 10);
        else if (a == "--bytes") o.bytes = std::strtoull(v, nullptr, 10);
        else if (a == "--pid") o.pid = std::atoi(v);
        else if (a == "--kills-per-second") o.killPerSecond = std::atof(v);
        else {
            std::fprintf(stderr, "loadclient: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.port == 0) {
        std::fprintf(stderr, "usage: loadclient --test latency|bulk|setup|memory|soak --port P [--hsp HOST] ...\n");
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    if (o.test == "latency") return Latency(o);
    if (o.test == "bulk") return Bulk(o);
    if (o.test == "setup") return Setup(o);
    if (o.test == "memory") return Memory(o);
    if (o.test == "soak") return Soak(o);
    std::fprintf(stderr, "loadclient: unknown test %s\n", o.test.c_str());
    return 2;
}
