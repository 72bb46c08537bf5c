// A host program for the benchmarks and the soak test. Each connection starts
// with one command line and then behaves as it says:
//   e          echo every byte back (no line ending: the next bytes are data)
//   b<count>\n send count bytes of a fixed pattern, then discard input
//   l<ms>\n    write a numbered line "<n>\n" every ms milliseconds, n from 0
//   r<rate>\n  write numbered lines of kRateLineWidth bytes ("<n>", dots, newline)
//              at rate bytes per second; like a program writing to a terminal,
//              it waits while the connection takes nothing; any byte it is
//              sent ends the connection
//   s\n        stop reading: what the peer sends stays unread
// --mss N announces an N-byte maximum segment on every connection, so that
// the kernel sizes socket buffers as on a real network rather than for
// loopback's 64 KB segments; --sndbuf N fixes every connection's send buffer
// at N bytes (the kernel doubles it), so that a reader that stalls leaves at
// most that much queued on the host's side. --blackhole listens with a full accept queue
// and never accepts: connects to it hang as towards a host that is gone.
// Prints "PORT n" once it listens; ends on SIGTERM/SIGINT or after --max-seconds.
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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Pause100Ms()
{
    timespec ts{0, 100000000};
    nanosleep(&ts, nullptr);
}

uint64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

enum class Mode { Command, Echo, Bulk, Lines, Rate, Sink };

struct Connection {
    int fd = -1;
    Mode mode = Mode::Command;
    std::string command;
    std::string out;
    size_t outStart = 0;
    uint64_t bulkLeft = 0;
    uint64_t lineIntervalMs = 0;
    uint64_t nextLineMs = 0;
    uint64_t nextLine = 0;
    uint64_t rate = 0;
    uint64_t lastRateMs = 0;
    double rateCredit = 0;
    bool wantWrite = false;
};

constexpr size_t kPatternSize = 65536;
constexpr size_t kOutLimit = 4u << 20;
constexpr size_t kRateLineWidth = 64;
// A rate stream writes in steps of this many milliseconds, and holds at most
// this many unwritten bytes (it waits, as a blocked writer does, beyond that).
constexpr uint64_t kRateStepMs = 10;
constexpr size_t kRateHeld = 16384;

// Line n of a rate stream: the number, dots up to the width, a newline.
std::string RateLine(uint64_t n)
{
    std::string line = std::to_string(n);
    line.resize(kRateLineWidth - 1, '.');
    line.push_back('\n');
    return line;
}

class Host {
public:
    explicit Host(int listenFd) : m_listen(listenFd), m_epoll(epoll_create1(EPOLL_CLOEXEC))
    {
        for (size_t i = 0; i < kPatternSize; ++i) {
            m_pattern[i] = static_cast<char>('a' + i % 26);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_listen;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &ev);
    }

    ~Host()
    {
        for (auto& [fd, c] : m_connections) {
            close(fd);
        }
        close(m_epoll);
    }

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void Run(uint64_t maxSeconds)
    {
        const uint64_t end = NowMs() + maxSeconds * 1000;
        std::vector<epoll_event> events(1024);
        while (!g_stop && NowMs() < end) {
            int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 5);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == m_listen) {
                    Accept();
                    continue;
                }
                auto it = m_connections.find(fd);
                if (it == m_connections.end()) {
                    continue;
                }
                bool alive = true;
                if (it->second.mode == Mode::Sink) {
                    alive = !(events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP));
                } else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    alive = Read(it->second);
                }
                if (alive && (events[i].events & EPOLLOUT)) {
                    alive = Flush(it->second);
                }
                if (!alive) {
                    Drop(fd);
                }
            }
            Tick();
        }
    }

private:
    void Accept()
    {
        for (int round = 0; round < 256; ++round) {
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Connection c;
            c.fd = fd;
            m_connections.emplace(fd, std::move(c));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    void Drop(int fd)
    {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        m_lines.erase(fd);
        m_connections.erase(fd);
    }

    void Watch(Connection& c)
    {
        bool want = (c.out.size() > c.outStart) || (c.mode == Mode::Bulk && c.bulkLeft > 0);
        bool reading = c.out.size() - c.outStart < kOutLimit && c.mode != Mode::Sink;
        epoll_event ev{};
        ev.events = (reading ? EPOLLIN : EPOLLRDHUP) | (want ? EPOLLOUT : 0u);
        ev.data.fd = c.fd;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantWrite = want;
    }

    bool Read(Connection& c)
    {
        char buf[65536];
        ssize_t got = read(c.fd, buf, sizeof buf);
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        if (c.mode == Mode::Rate) {
            return false;
        }
        size_t at = 0;
        while (c.mode == Mode::Command && at < static_cast<size_t>(got)) {
            char ch = buf[at++];
            if (c.command.empty() && ch == 'e') {
                c.mode = Mode::Echo;
                break;
            }
            if (ch != '\n') {
                if (c.command.size() < 64) {
                    c.command.push_back(ch);
                }
                continue;
            }
            StartCommand(c);
            if (c.mode == Mode::Rate || c.mode == Mode::Sink) {
                Watch(c);
                return true;
            }
        }
        if (c.mode == Mode::Echo && at < static_cast<size_t>(got)) {
            c.out.append(buf + at, static_cast<size_t>(got) - at);
        }
        return Flush(c);
    }

    void StartCommand(Connection& c)
    {
        uint64_t value = std::strtoull(c.command.c_str() + (c.command.empty() ? 0 : 1), nullptr, 10);
        if (!c.command.empty() && c.command[0] == 'b') {
            c.mode = Mode::Bulk;
            c.bulkLeft = value;
        } else if (!c.command.empty() && c.command[0] == 'l') {
            c.mode = Mode::Lines;
            c.lineIntervalMs = value == 0 ? 1 : value;
            c.nextLineMs = NowMs();
            m_lines[c.fd] = true;
        } else if (!c.command.empty() && c.command[0] == 'r') {
            c.mode = Mode::Rate;
            c.rate = value == 0 ? 1 : value;
            c.lastRateMs = NowMs();
            m_lines[c.fd] = true;
        } else if (!c.command.empty() && c.command[0] == 's') {
            c.mode = Mode::Sink;
        } else {
            c.mode = Mode::Echo;
        }
    }

    bool Flush(Connection& c)
    {
        for (int round = 0; round < 64; ++round) {
            ssize_t put = 0;
            if (c.out.size() > c.outStart) {
                put = write(c.fd, c.out.data() + c.outStart, c.out.size() - c.outStart);
                if (put > 0) {
                    c.outStart += static_cast<size_t>(put);
                    if (c.outStart == c.out.size()) {
                        c.out.clear();
                        c.outStart = 0;
                    }
                    continue;
                }
            } else if (c.mode == Mode::Bulk && c.bulkLeft > 0) {
                size_t chunk = c.bulkLeft < kPatternSize ? static_cast<size_t>(c.bulkLeft) : kPatternSize;
                put = write(c.fd, m_pattern, chunk);
                if (put > 0) {
                    c.bulkLeft -= static_cast<uint64_t>(put);
                    continue;
                }
            } else {
                break;
            }
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            break;
        }
        Watch(c);
        return true;
    }

    // Adds the lines a rate stream owes since its last step; a stream whose
    // connection holds its earlier lines unwritten waits.
    static bool AddRateLines(Connection& c, uint64_t now)
    {
        if (now < c.lastRateMs + kRateStepMs) {
            return false;
        }
        // Time spent blocked is not made up for later: the credit never
        // exceeds what the stream may hold unwritten.
        bool blocked = c.out.size() - c.outStart >= kRateHeld;
        double credit = c.rateCredit + static_cast<double>(c.rate) * static_cast<double>(now - c.lastRateMs) / 1000.0;
        c.rateCredit = blocked ? 0 : std::min(credit, static_cast<double>(kRateHeld));
        c.lastRateMs = now;
        if (c.outStart > 0) {
            c.out.erase(0, c.outStart);
            c.outStart = 0;
        }
        bool added = false;
        while (c.rateCredit >= static_cast<double>(kRateLineWidth) && c.out.size() - c.outStart < kRateHeld) {
            c.out += RateLine(c.nextLine++);
            c.rateCredit -= static_cast<double>(kRateLineWidth);
            added = true;
        }
        return added;
    }

    void Tick()
    {
        if (m_lines.empty()) {
            return;
        }
        uint64_t now = NowMs();
        if (now == m_lastTickMs) {
            return;
        }
        m_lastTickMs = now;
        std::vector<int> dead;
        for (auto& [fd, unused] : m_lines) {
            Connection& c = m_connections[fd];
            if (c.mode == Mode::Rate) {
                if (AddRateLines(c, now) && !c.wantWrite && !Flush(c)) {
                    dead.push_back(fd);
                }
                continue;
            }
            int written = 0;
            while (c.nextLineMs <= now && written < 100) {
                c.out += std::to_string(c.nextLine++);
                c.out.push_back('\n');
                c.nextLineMs += c.lineIntervalMs;
                ++written;
            }
            if (written > 0 && !Flush(c)) {
                dead.push_back(fd);
            }
        }
        for (int fd : dead) {
            Drop(fd);
        }
    }

    int m_listen;
    int m_epoll;
    char m_pattern[kPatternSize];
    std::unordered_map<int, Connection> m_connections;
    // Connections written on a clock: numbered lines and rate streams.
    std::unordered_map<int, bool> m_lines;
    uint64_t m_lastTickMs = 0;
};

// Fills the accept queue of a listener whose backlog is 0 with connections
// of its own, until a further connect gets no answer.
bool FillAcceptQueue(const sockaddr_in& addr, std::vector<int>& fillers)
{
    for (int tries = 0; tries < 16; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        fillers.push_back(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 300) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    uint64_t maxSeconds = 3600;
    int mss = 0;
    int sendBuffer = 0;
    bool blackhole = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--blackhole") == 0) {
            blackhole = true;
        } else if (i + 1 >= argc) {
            break;
        } else if (std::strcmp(argv[i], "--port") == 0) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--max-seconds") == 0) {
            maxSeconds = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--mss") == 0) {
            mss = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--sndbuf") == 0) {
            sendBuffer = std::atoi(argv[++i]);
        }
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections inherit both.
    if (mss > 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    if (sendBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, blackhole ? 0 : 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("echohost: listen");
        return 1;
    }
    std::vector<int> fillers;
    if (blackhole && !FillAcceptQueue(addr, fillers)) {
        std::fprintf(stderr, "echohost: the accept queue could not be filled\n");
        return 1;
    }
    std::printf("PORT %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    if (blackhole) {
        const uint64_t end = NowMs() + maxSeconds * 1000;
        while (!g_stop && NowMs() < end) {
            Pause100Ms();
        }
    } else {
        auto host = std::make_unique<Host>(fd);
        host->Run(maxSeconds);
    }
    for (int filler : fillers) {
        close(filler);
    }
    close(fd);
    return 0;
}
