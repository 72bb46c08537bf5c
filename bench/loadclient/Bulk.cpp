/*
 * Measures download throughput: each session sends one command, and the bytes that come back are
 * counted until o.bytes have arrived or 120 seconds have passed. Client opens the sessions and
 * sends the command; after that the loop here waits on Client's epoll set itself and calls Recv
 * directly, bypassing Step, so the data is counted and not stored. The result is 0 when all
 * sessions finished.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/epoll.h>
#include <vector>

#include "Client.h"
#include "HostCommands.h"
#include "Scenarios.h"

namespace loadclient {

int Bulk(const Options& o, SSL_CTX* tls)
{
    Client client(o, tls);
    std::string command = BulkCommand(o.bytes);
    // Open also returns true when sessions have failed, so the ready count is checked too.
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
        // doneNs doubles as the finished mark, so a session is counted once. With o.bytes at 1000,
        // two reads of 600 finish it at 1200, and the surplus stays in the totals.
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
            // At most 16 reads of 256 KiB, or 4 MiB, per event, so that one fast session does not
            // hold up the others.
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
        // An unfinished session is measured up to now, so a stalled one pulls the slowest rate
        // down.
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

}  // namespace loadclient
