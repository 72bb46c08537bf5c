#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Client.h"
#include "Percentiles.h"
#include "Scenarios.h"

namespace loadclient {

// Resumes sessions whose host has filled the reconnect buffer. The host
// echoes screen-sized pieces until it has written --bytes bytes and then a
// '#' (which the pieces never hold); each piece reaches the relay on its own,
// as a terminal host's screens do, and the clients read it all and leave.
// Then clients come back one at a time with a session ID, and each
// resumption is timed from the connect until the replay's last byte (the
// '#') is in.
int Resume(const Options& options, SSL_CTX* tls)
{
    Options o = options;
    o.keepHost = true;
    Client client(o, tls);
    auto& sessions = client.Sessions();
    bool ok = client.Open(o.sessions, "e", false, 60);
    auto until = [&client](auto done, uint64_t deadline) { return client.Until(done, deadline); };
    auto every = [&](auto test) {
        return [&sessions, test] { return std::all_of(sessions.begin(), sessions.end(), test); };
    };
    const uint64_t fillEnd = NowNs() + 60ull * 1000000000ull;
    std::string screen(o.piece, 'a');
    for (size_t i = 0; i < screen.size(); ++i) {
        screen[i] = static_cast<char>('a' + i % 26);
    }
    const std::string mark = "#";
    bool marked = false;
    for (uint64_t written = 0; ok && !marked; written += screen.size()) {
        marked = written >= o.bytes;
        const std::string& piece = marked ? mark : screen;
        for (Session& s : sessions) {
            s.in.clear();
            ok = ok && client.Send(s, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
        }
        ok = ok && until(every([&piece](const Session& s) { return s.in.size() >= piece.size(); }), fillEnd);
    }
    for (Session& s : sessions) {
        ok = ok && s.state == State::Ready && s.in == mark;
        client.Close(s, false);
    }
    Pause(0.5);
    std::vector<uint64_t> samples;
    size_t replayMin = SIZE_MAX;
    size_t replayMax = 0;
    uint64_t failures = 0;
    for (int i = 0; ok && i < o.resumes; ++i) {
        size_t index = static_cast<size_t>(i % o.sessions);
        client.Start(index, sessions[index].sessionId);
        Session& s = sessions[index];
        auto replayed = [&s] { return s.state == State::Failed || s.in.find('#') != std::string::npos; };
        if (!until(replayed, NowNs() + 10ull * 1000000000ull) || s.state != State::Ready || client.LastError() != "0") {
            std::fprintf(stderr, "resumption %d of session %zu failed: errorstatus '%s', %zu bytes, state %d\n", i, index,
                         client.LastError().c_str(), s.in.size(), static_cast<int>(s.state));
            ++failures;
            client.Close(s, false);
            continue;
        }
        samples.push_back(NowNs() - s.startNs);
        size_t replay = s.in.find('#') + 1;
        replayMin = std::min(replayMin, replay);
        replayMax = std::max(replayMax, replay);
        client.Close(s, false);
    }
    std::printf("resume_failures %llu\nresume_replay_min_bytes %zu\nresume_replay_max_bytes %zu\n",
                static_cast<unsigned long long>(failures), samples.empty() ? 0 : replayMin, replayMax);
    PrintPercentiles("resume", samples);
    if (!ok) {
        std::printf("resume_error the sessions could not be filled (%d of %d ready)\n", client.Ready(), o.sessions);
    }
    return ok && failures == 0 ? 0 : 1;
}

}  // namespace loadclient
