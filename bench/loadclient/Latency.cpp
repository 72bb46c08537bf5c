/*
 * Measures echo round trips with at most one byte in flight per session. After all sessions are
 * open, one thread loops over them, sends where a byte is due, then polls epoll for echoes. A
 * session's pending flag, set by a send and cleared by its echo, ties each sample to its send
 * time.
 */
#include <cstdio>
#include <random>
#include <sys/epoll.h>
#include <vector>

#include "Client.h"
#include "Percentiles.h"
#include "Scenarios.h"

namespace loadclient {

int Latency(const Options& o, SSL_CTX* tls)
{
    Client client(o, tls);
    if (!client.Open(o.sessions, "e", true, 120)) {
        std::printf("latency_error opened %d failures %llu\n", client.Ready(),
                    static_cast<unsigned long long>(client.Failures()));
        return 1;
    }
    auto& sessions = client.Sessions();
    // The fixed seed gives the same sequence of offsets in each run; spreading the first sends
    // over one interval keeps the sessions from sending in one burst.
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
        // A zero timeout makes this a busy loop, so no sleep or wake-up delay enters the samples.
        int n = epoll_wait(client.Epoll(), events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < n; ++i) {
            Session& s = sessions[events[i].data.u64];
            char buf[256];
            ssize_t got = client.Recv(s, buf, sizeof buf);
            if (got > 0 && s.pending) {
                uint64_t t = NowNs();
                samples.push_back(t - s.sentNs);
                s.pending = false;
                // The interval runs from send to send. With 10000 us and an echo after 3 ms, the
                // next byte is due 7 ms later; an echo slower than the interval makes it due at
                // once.
                s.dueNs = s.sentNs + o.intervalUs * 1000;
            }
        }
    }
    std::printf("sessions %d\n", o.sessions);
    PrintPercentiles("echo", samples);
    return 0;
}

}  // namespace loadclient
