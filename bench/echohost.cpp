// A host program for the benchmarks and the soak test. Each connection starts
// with one command line and then behaves as it says:
//   e          echo every byte back (no line ending: the next bytes are data)
//   b<count>\n send count bytes of a fixed pattern, then discard input
//   l<ms>\n    write a numbered line "<n>\n" every ms milliseconds, n from 0
// Prints "PORT n" once it listens; ends on SIGTERM/SIGINT or after --max-seconds.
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

uint64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

enum class Mode { Command, Echo, Bulk, Lines };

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
    bool wantWrite = false;
};

constexpr size_t kPatternSize = 65536;
constexpr size_t kOutLimit = 4u << 20;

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
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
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
        bool reading = c.out.size() - c.outStart < kOutLimit;
        epoll_event ev{};
        ev.events = (reading ? EPOLLIN : 0u) | (want ? EPOLLOUT : 0u);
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

    void Tick()
    {
        if (m_lines.empty()) {
            return;
        }
        uint64_t now = NowMs();
        std::vector<int> dead;
        for (auto& [fd, unused] : m_lines) {
            Connection& c = m_connections[fd];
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
    std::unordered_map<int, bool> m_lines;
};

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    uint64_t maxSeconds = 3600;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) {
            port = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--max-seconds") == 0) {
            maxSeconds = std::strtoull(argv[i + 1], nullptr, 10);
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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("echohost: listen");
        return 1;
    }
    std::printf("PORT %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    {
        auto host = std::make_unique<Host>(fd);
        host->Run(maxSeconds);
    }
    close(fd);
    return 0;
}
