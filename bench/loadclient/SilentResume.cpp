#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "Client.h"
#include "HostCommands.h"
#include "Percentiles.h"
#include "Scenarios.h"
#include "SocketState.h"

namespace loadclient {

// Resumes silently dropped clients: each session's host writes a rate
// stream to a client that stops reading (its connection stays open); once
// it has been silent for --silence seconds, a new connection asks for the
// session by its ID, timed from its connect to the HSP reply and to the
// first kept byte behind it. The new connection then falls silent in turn,
// and the old one is closed only after the new one is in.
int SilentResume(const Options& options, SSL_CTX* tls)
{
    Options o = options;
    o.keepHost = true;
    o.narrow = true;
    Client client(o, tls);
    auto& sessions = client.Sessions();
    const std::string command = RateCommand(o.rate);
    bool ok = client.Open(o.sessions, command, false, 60) && client.Ready() == o.sessions;
    client.SetFirst(std::string(), false);
    std::vector<uint64_t> silentSince(sessions.size(), NowNs());
    for (Session& s : sessions) {
        client.Unwatch(s);
        s.in.clear();
    }
    std::vector<uint64_t> replies, kept;
    long queueMin = -1;
    long queueMax = -1;
    uint64_t failures = 0;
    for (int i = 0; ok && i < o.resumes; ++i) {
        size_t index = static_cast<size_t>(i) % sessions.size();
        uint64_t due = silentSince[index] + static_cast<uint64_t>(o.silence * 1e9);
        uint64_t now = NowNs();
        if (due > now) {
            Pause(Seconds(due - now));
        }
        Session& s = sessions[index];
        long queued = FindRelayEnd(o.port, s.fd).queued;
        queueMin = queueMin < 0 ? queued : std::min(queueMin, queued);
        queueMax = std::max(queueMax, queued);
        std::string id = s.sessionId;
        int old = client.Release(s);
        client.Start(index, id);
        bool in = client.Until([&s] { return s.state == State::Failed || s.firstByteNs != 0; }, NowNs() + 10 * kNsPerSecond);
        close(old);
        if (!in || s.state != State::Ready || client.LastError() != "0" || s.sessionId != id) {
            std::fprintf(stderr, "silent client %zu did not come back: errorstatus '%s', state %d, reply %s\n", index,
                         client.LastError().c_str(), static_cast<int>(s.state), s.replyNs ? "in" : "missing");
            ++failures;
            // A new session with its own stream takes the place of the lost one.
            client.Close(s, false);
            client.SetFirst(command, false);
            client.Start(index, std::string());
            client.Until([&s] { return s.state == State::Failed || s.state == State::Ready; }, NowNs() + 10 * kNsPerSecond);
            client.SetFirst(std::string(), false);
            ok = s.state == State::Ready;
        } else {
            replies.push_back(s.replyNs - s.startNs);
            kept.push_back(s.firstByteNs - s.startNs);
        }
        client.Unwatch(s);
        s.in.clear();
        silentSince[index] = NowNs();
    }
    // Any byte ends the host's stream, and with it the session.
    for (Session& s : sessions) {
        if (s.fd >= 0) {
            client.Send(s, "q", 1);
        }
    }
    Pause(0.5);
    std::printf("silent_sessions %d\nsilent_failures %llu\nsilent_relay_queue_min_bytes %ld\nsilent_relay_queue_max_bytes %ld\n",
                o.sessions, static_cast<unsigned long long>(failures), queueMin, queueMax);
    PrintPercentiles("silent_reply", replies);
    PrintPercentiles("silent_kept", kept);
    if (!ok) {
        std::printf("silent_error the sessions could not be opened (%d of %d ready)\n", client.Ready(), o.sessions);
    }
    return ok && failures == 0 ? 0 : 1;
}

}  // namespace loadclient
