#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "Client.h"
#include "HostCommands.h"
#include "Percentiles.h"
#include "ProcessFigures.h"
#include "Scenarios.h"
#include "SocketState.h"
#include "TlsContext.h"

namespace loadclient {
namespace {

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
            first = RateCommand(m_options.rate);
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

}  // namespace

// Times fresh clients (connect, TLS handshake with --tls, HSP request and
// reply, first byte echoed) one at a time beside a crowd of peers that do
// not play along; see Crowd.
int CrowdTest(const Options& o, SSL_CTX* tls)
{
    if (o.crowdSessions <= 0 || o.crowdPort == 0) {
        std::fprintf(stderr, "loadclient: the crowd test needs --crowd-sessions and --crowd-port\n");
        return 2;
    }
    TlsContextPtr crowdTls(o.crowd == "handshake" ? MakeTlsContext() : nullptr, SSL_CTX_free);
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

}  // namespace loadclient
