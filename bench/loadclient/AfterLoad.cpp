/*
 * Measures how much resident memory a relay process keeps once heavy load has gone. Two loads run
 * one after the other against loopback ports: waves of stalled TLS clients built on Client, then
 * threads that send damaged frames over plain sockets. Meanwhile the calling thread samples the
 * process's RSS and carries one peak through both phases. The figure after load is first taken
 * when the senders have been joined, and the results go to stdout as name and value pairs.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Client.h"
#include "HspCodec.h"
#include "ProcessFigures.h"
#include "Scenarios.h"
#include "TlsContext.h"

namespace loadclient {

// Memory after load: waves of TLS handshakes that stall after the
// ClientHello (to --crowd-port) and then leave, then --seconds of bad HSP
// frames (a checksum that does not match, to --port) from 16 connections at
// a time; the relay's VmRSS before, at its highest and --settle seconds
// after the load (the lowest seen then, sampled every second).
int AfterLoad(const Options& o, SSL_CTX*)
{
    if (o.pid <= 0 || o.crowdPort == 0) {
        std::fprintf(stderr, "loadclient: the afterload test needs --pid and --crowd-port\n");
        return 2;
    }
    const long base = RssKb(o.pid);
    long peak = base;
    TlsContextPtr tls(MakeTlsContext(), SSL_CTX_free);
    // A copy, because Client keeps a reference to its options: h has to outlive the wave's client,
    // and o.port must stay unchanged for the bad frames.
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
        // The peak is sampled while the wave is still connected; its sessions close when client
        // leaves scope at the end of the pass.
        Pause(0.5);
        peak = std::max(peak, RssKb(o.pid));
    }
    std::string frame = HspFrame("host;" + o.hsp);
    // Changes the first byte behind the ten-byte head: '0' becomes '1' and anything else becomes
    // '0', so it differs from the original whatever it was.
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
                // Bounds each wait for data to two seconds, so a silent relay cannot keep a thread
                // from seeing stop and join from returning.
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

}  // namespace loadclient
