#include <algorithm>
#include <cstdio>

#include "Client.h"
#include "ProcessFigures.h"
#include "Scenarios.h"

namespace loadclient {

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

}  // namespace loadclient
