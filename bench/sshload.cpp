// Load client for the SSH figures (bench/ssh.sh). It drives terminal sessions
// to an SSH host's shell along one of two paths and prints one "name value"
// line per figure:
//   through Quillarch: TLS to a proxy service, an HSP request naming the SSH
//     host service with the user name and password, then the shell's bytes;
//   direct: dropbear's own client dbclient, one process per session, its
//     input a pseudo-terminal (so the shell gets a pty) and its output a pipe.
// Modes:
//   setups N             N sessions one after another: login to the shell's
//                        prompt, "exit", end of the connection
//   bulk BYTES           one session; the shell writes BYTES zero bytes on its
//                        pty; the time runs from a marker line to the last byte
//   echo SESSIONS SECONDS INTERVAL_MS
//                        SESSIONS sessions at the prompt of a reader with the
//                        line discipline's echo on; each types a key every
//                        INTERVAL_MS and times the key's echo
// Every wait is bounded; a session that breaks ends the run with an error line.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "loadclient/HspCodec.h"

namespace {

constexpr int kWaitMs = 60000;
constexpr std::string_view kPrompt = "# ";
constexpr char kCipher[] = "aes128-ctr";
constexpr char kMac[] = "hmac-sha1";

uint64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Options {
    bool direct = false;
    int port = 0;            // Quillarch's TLS port, or dropbear's for direct
    std::string target;      // the HSP host field: dropbear's address
    std::string user = "root";
    std::string password;
    std::string caFile;      // Quillarch's certificate
    std::string home;        // HOME for dbclient (no host-key file is kept)
};

void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One terminal session: bytes typed go to the shell, bytes read come from its
// screen. Both calls never block; Receive gives 0 at the end, -1 for "none yet".
class Terminal {
public:
    virtual ~Terminal() = default;
    virtual int Fd() const = 0;
    virtual void Send(std::string_view bytes) = 0;
    virtual long Receive(char* buffer, size_t size) = 0;
    // True when bytes are already decoded and waiting (no poll needed).
    virtual bool Buffered() const { return false; }
    // When the first answer of the path came (the HSP reply), or 0.
    uint64_t AnsweredNs() const { return m_answeredNs; }

    // Reads until marker has come; what follows it is kept for the next read.
    void WaitFor(std::string_view marker)
    {
        uint64_t deadline = NowNs() + kWaitMs * 1000000ull;
        for (;;) {
            size_t at = m_pending.find(marker);
            if (at != std::string::npos) {
                m_pending.erase(0, at + marker.size());
                return;
            }
            char buffer[65536];
            long got = ReceiveWaiting(buffer, sizeof buffer, deadline);
            if (got == 0)
                throw std::runtime_error("the session ended before \"" + std::string(marker) + "\"");
            m_pending.append(buffer, static_cast<size_t>(got));
        }
    }

    // Reads count bytes (counting what is kept from the last WaitFor).
    void Drain(uint64_t count)
    {
        uint64_t deadline = NowNs() + 600 * 1000000000ull;
        uint64_t got = std::min<uint64_t>(m_pending.size(), count);
        m_pending.clear();
        std::vector<char> buffer(1 << 20);
        while (got < count) {
            long n = ReceiveWaiting(buffer.data(), buffer.size(), deadline);
            if (n == 0)
                throw std::runtime_error("the session ended after " + std::to_string(got) + " bytes");
            got += static_cast<uint64_t>(n);
        }
    }

    // Reads to the end of the session.
    void DrainToEnd()
    {
        uint64_t deadline = NowNs() + kWaitMs * 1000000ull;
        char buffer[65536];
        while (ReceiveWaiting(buffer, sizeof buffer, deadline) > 0) {
        }
    }

    std::string& Pending() { return m_pending; }

protected:
    uint64_t m_answeredNs = 0;

private:
    long ReceiveWaiting(char* buffer, size_t size, uint64_t deadline)
    {
        for (;;) {
            long got = Receive(buffer, size);
            if (got >= 0)
                return got;
            uint64_t now = NowNs();
            if (now >= deadline)
                throw std::runtime_error("no bytes from the session in time");
            pollfd p{Fd(), POLLIN, 0};
            poll(&p, 1, static_cast<int>((deadline - now) / 1000000) + 1);
        }
    }

    std::string m_pending;
};

// An HSP request frame asking for the SSH host with the credentials in
// clear hex, as allowed over TLS.
std::string HspRequest(const Options& o)
{
    using loadclient::Hex;
    return loadclient::HspFrame("host;" + o.target + ";termtype;xterm;sshusername;" + Hex(o.user) +
                                ";sshpassword;" + Hex(o.password));
}

class TlsTerminal : public Terminal {
public:
    TlsTerminal(const Options& o, SSL_CTX* context)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(o.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_ssl = SSL_new(context);
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1)
            throw std::runtime_error("TLS handshake failed");
        SetNonBlocking(m_fd);
        Send(HspRequest(o));
        // The reply frame: "*HSP" or "*HS4", six length digits, the rest.
        std::string& data = Pending();
        while (data.size() < 10 || data.size() < 10 + std::stoul(data.substr(4, 6)))
            ReadSomeInto(data);
        m_answeredNs = NowNs();
        size_t frameLength = 10 + std::stoul(data.substr(4, 6));
        std::string reply = data.substr(0, frameLength);
        data.erase(0, frameLength);
        if (loadclient::ReplyField(reply, "errorstatus") != "0")
            throw std::runtime_error("HSP reply " + reply.substr(std::min<size_t>(reply.size(), 42), 200));
    }

    ~TlsTerminal() override
    {
        SSL_free(m_ssl);
        close(m_fd);
    }

    int Fd() const override { return m_fd; }
    bool Buffered() const override { return SSL_pending(m_ssl) > 0; }

    void Send(std::string_view bytes) override
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            int n = SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            int why = SSL_get_error(m_ssl, n);
            if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ)
                throw std::runtime_error("TLS write failed");
            pollfd p{m_fd, static_cast<short>(why == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            poll(&p, 1, 1000);
        }
    }

    long Receive(char* buffer, size_t size) override
    {
        int n = SSL_read(m_ssl, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (n > 0)
            return n;
        int why = SSL_get_error(m_ssl, n);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)
            return -1;
        return 0;
    }

private:
    void ReadSomeInto(std::string& data)
    {
        char buffer[4096];
        long n = Receive(buffer, sizeof buffer);
        if (n == 0)
            throw std::runtime_error("closed before the HSP reply");
        if (n < 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0)
                throw std::runtime_error("no HSP reply in time");
            return;
        }
        data.append(buffer, static_cast<size_t>(n));
    }

    int m_fd = -1;
    SSL* m_ssl = nullptr;
};

// dbclient with a pseudo-terminal as its input (it asks for a pty and puts
// the terminal in raw mode) and a pipe as its output.
class DbclientTerminal : public Terminal {
public:
    explicit DbclientTerminal(const Options& o)
    {
        int master = -1, slave = -1;
        int output[2];
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(output) != 0)
            throw std::runtime_error("no pty or pipe");
        std::string port = std::to_string(o.port);
        std::string login = o.user + "@127.0.0.1";
        m_pid = fork();
        if (m_pid == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(output[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            setenv("DROPBEAR_PASSWORD", o.password.c_str(), 1);
            setenv("HOME", o.home.c_str(), 1);
            execlp("dbclient", "dbclient", "-y", "-y", "-t", "-c", kCipher, "-m", kMac, "-p", port.c_str(),
                   login.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(slave);
        close(output[1]);
        m_master = master;
        m_out = output[0];
        SetNonBlocking(m_out);
    }

    ~DbclientTerminal() override
    {
        close(m_master);
        close(m_out);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    int Fd() const override { return m_out; }

    void Send(std::string_view bytes) override
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = write(m_master, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                throw std::runtime_error("write to dbclient failed");
            sent += static_cast<size_t>(n);
        }
    }

    long Receive(char* buffer, size_t size) override
    {
        ssize_t n = read(m_out, buffer, size);
        if (n >= 0)
            return n;
        return errno == EAGAIN || errno == EINTR ? -1 : 0;
    }

    // Waits for the process to end by itself.
    void Reap()
    {
        if (m_pid > 0 && waitpid(m_pid, nullptr, 0) == m_pid)
            m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_master = -1;
    int m_out = -1;
};

class Factory {
public:
    explicit Factory(const Options& o) : m_options(o)
    {
        if (o.direct)
            return;
        m_tls = SSL_CTX_new(TLS_client_method());
        if (m_tls == nullptr || SSL_CTX_load_verify_locations(m_tls, o.caFile.c_str(), nullptr) != 1)
            throw std::runtime_error("cannot load the certificate " + o.caFile);
        SSL_CTX_set_verify(m_tls, SSL_VERIFY_PEER, nullptr);
    }
    ~Factory() { SSL_CTX_free(m_tls); }

    // A session logged in, at the shell's prompt.
    std::unique_ptr<Terminal> Shell()
    {
        std::unique_ptr<Terminal> t;
        if (m_options.direct)
            t = std::make_unique<DbclientTerminal>(m_options);
        else
            t = std::make_unique<TlsTerminal>(m_options, m_tls);
        t->WaitFor(kPrompt);
        return t;
    }

    void End(std::unique_ptr<Terminal> t)
    {
        t->DrainToEnd();
        if (auto* d = dynamic_cast<DbclientTerminal*>(t.get()))
            d->Reap();
    }

private:
    const Options& m_options;
    SSL_CTX* m_tls = nullptr;
};

void Setups(Factory& factory, int count)
{
    uint64_t start = NowNs();
    // Where the time of a set-up goes: to the HSP reply, to the prompt, to the end.
    uint64_t toAnswer = 0, toPrompt = 0, toEnd = 0;
    for (int i = 0; i < count; ++i) {
        uint64_t begin = NowNs();
        auto t = factory.Shell();
        uint64_t prompt = NowNs();
        if (t->AnsweredNs() != 0)
            toAnswer += t->AnsweredNs() - begin;
        toPrompt += prompt - begin;
        t->Send("exit\r");
        factory.End(std::move(t));
        toEnd += NowNs() - prompt;
    }
    double seconds = static_cast<double>(NowNs() - start) / 1e9;
    std::printf("setups %d\nsetups_per_s %.2f\n", count, count / seconds);
    std::printf("setup_answer_ms %.2f\nsetup_prompt_ms %.2f\nsetup_exit_ms %.2f\n", toAnswer / 1e6 / count,
                toPrompt / 1e6 / count, toEnd / 1e6 / count);
}

void Bulk(Factory& factory, uint64_t bytes)
{
    auto t = factory.Shell();
    // The marker is split in the command line, so its echo does not hold it.
    t->Send("echo ST''ART; head -c " + std::to_string(bytes) + " /dev/zero; exit\r");
    t->WaitFor("START\r\n");
    uint64_t start = NowNs();
    t->Drain(bytes);
    double seconds = static_cast<double>(NowNs() - start) / 1e9;
    std::printf("bulk_bytes %llu\nbulk_mb_s %.2f\n", static_cast<unsigned long long>(bytes), bytes / seconds / 1e6);
    factory.End(std::move(t));
}

double Percentile(const std::vector<uint64_t>& sorted, double q)
{
    size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[i]) / 1000.0;
}

void Echo(Factory& factory, int sessionCount, double seconds, int intervalMs)
{
    struct Session {
        std::unique_ptr<Terminal> terminal;
        uint64_t dueNs = 0;
        uint64_t sentNs = 0;
        bool pending = false;
    };
    std::vector<Session> sessions(static_cast<size_t>(sessionCount));
    for (Session& s : sessions) {
        s.terminal = factory.Shell();
        // No line to wait for: every key reaches the reader at once, and the
        // line discipline echoes it.
        s.terminal->Send("stty -icanon; echo RE''ADY; exec cat >/dev/null\r");
        s.terminal->WaitFor("READY\r\n");
        s.terminal->Pending().clear();
    }
    std::mt19937_64 random(12345);
    const uint64_t interval = static_cast<uint64_t>(intervalMs) * 1000000ull;
    uint64_t now = NowNs();
    for (Session& s : sessions)
        s.dueNs = now + random() % (interval + 1);
    const uint64_t end = now + static_cast<uint64_t>(seconds * 1e9);
    std::vector<uint64_t> samples;
    std::vector<pollfd> fds(sessions.size());
    while ((now = NowNs()) < end) {
        uint64_t nextDue = end;
        for (size_t i = 0; i < sessions.size(); ++i) {
            Session& s = sessions[i];
            if (!s.pending && s.dueNs <= now) {
                s.sentNs = NowNs();
                s.terminal->Send("k");
                s.pending = true;
            }
            if (!s.pending)
                nextDue = std::min(nextDue, s.dueNs);
            fds[i] = pollfd{s.terminal->Fd(), POLLIN, 0};
        }
        int waitMs = static_cast<int>((nextDue - std::min(nextDue, NowNs())) / 1000000);
        poll(fds.data(), fds.size(), std::min(waitMs, 100));
        for (size_t i = 0; i < sessions.size(); ++i) {
            Session& s = sessions[i];
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 && !s.terminal->Buffered())
                continue;
            char buffer[256];
            long got = s.terminal->Receive(buffer, sizeof buffer);
            if (got == 0)
                throw std::runtime_error("an echo session ended");
            if (got > 0 && s.pending) {
                uint64_t at = NowNs();
                samples.push_back(at - s.sentNs);
                s.pending = false;
                s.dueNs = s.sentNs + interval;
            }
        }
    }
    std::sort(samples.begin(), samples.end());
    std::printf("sessions %d\necho_samples %zu\n", sessionCount, samples.size());
    if (!samples.empty())
        std::printf("echo_p50_us %.1f\necho_p99_us %.1f\necho_max_us %.1f\n", Percentile(samples, 0.5),
                    Percentile(samples, 0.99), Percentile(samples, 1.0));
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr,
                 "usage: sshload (--direct | --target HOST:PORT --ca CERT) --port PORT --password PW [--user U] "
                 "[--home DIR]\n"
                 "               (setups N | bulk BYTES | echo SESSIONS SECONDS INTERVAL_MS)\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options o;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage();
            return argv[++i];
        };
        if (a == "--direct")
            o.direct = true;
        else if (a == "--port")
            o.port = std::atoi(value().c_str());
        else if (a == "--target")
            o.target = value();
        else if (a == "--user")
            o.user = value();
        else if (a == "--password")
            o.password = value();
        else if (a == "--ca")
            o.caFile = value();
        else if (a == "--home")
            o.home = value();
        else
            rest.push_back(a);
    }
    if (o.port <= 0 || rest.empty() || (!o.direct && (o.target.empty() || o.caFile.empty())))
        Usage();
    if (o.home.empty())
        o.home = "/tmp";
    try {
        Factory factory(o);
        std::printf("client %s\n", o.direct ? "dbclient" : "sshload-tls");
        if (rest[0] == "setups" && rest.size() == 2)
            Setups(factory, std::atoi(rest[1].c_str()));
        else if (rest[0] == "bulk" && rest.size() == 2)
            Bulk(factory, std::strtoull(rest[1].c_str(), nullptr, 10));
        else if (rest[0] == "echo" && rest.size() == 4)
            Echo(factory, std::atoi(rest[1].c_str()), std::atof(rest[2].c_str()), std::atoi(rest[3].c_str()));
        else
            Usage();
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    return 0;
}
