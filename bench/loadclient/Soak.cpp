/*
 * Runs echo and numbered-line sessions for o.seconds, closes random ones, starts connections in
 * their place and checks what the streams bring. One loop does it all: it lets the silent streams
 * act, closes a victim when due, sends echo text when due, then waits for events and feeds
 * received bytes through Consume. A problem clears ok, which ends the loop and shows in
 * soak_result. A line session's progress is carried by hand across a restart.
 */
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <vector>

#include "Client.h"
#include "LineStream.h"
#include "Scenarios.h"
#include "SilentStreams.h"

namespace loadclient {

int Soak(const Options& options, SSL_CTX* tls)
{
    Options o = options;
    o.keepHost = o.resume;
    Client client(o, tls);
    // Even sessions echo numbered text, odd ones read numbered lines from the host.
    int half = o.sessions / 2;
    bool ok = client.Open(half, "e", false, 120) && client.Open(o.sessions - half, "l20\n", false, 120);
    // From here on the loop sends the first command itself, since a resumed line session must not
    // get one.
    client.SetFirst(std::string(), false);
    auto& sessions = client.Sessions();
    // With 7 sessions half is 3, so indexes 0 to 2 echo and 3 to 6 read lines.
    for (size_t i = static_cast<size_t>(half); i < sessions.size(); ++i) {
        sessions[i].lines = true;
    }
    std::string problem;
    // The stream sessions' events come through the soak's own epoll.
    constexpr uint64_t kStreamEvents = UINT64_MAX;
    std::unique_ptr<SilentStreams> streams;
    if (ok && o.streams > 0) {
        streams = std::make_unique<SilentStreams>(o, tls);
        ok = streams->Open(problem);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kStreamEvents;
        // An epoll descriptor is itself readable while one of its sockets has an event, so a
        // single wait covers both clients.
        epoll_ctl(client.Epoll(), EPOLL_CTL_ADD, streams->Epoll(), &ev);
    }
    std::mt19937_64 rng(777);
    uint64_t kills = 0, resumes = 0, news = 0, echoBytes = 0, lineCount = 0;
    const uint64_t start = NowNs();
    const uint64_t end = start + static_cast<uint64_t>(o.seconds * 1e9);
    uint64_t nextKill = start;
    uint64_t nextEcho = start;
    std::vector<epoll_event> events(1024);
    while (ok && NowNs() < end) {
        uint64_t now = NowNs();
        if (streams) {
            streams->Tick(now);
        }
        if (now >= nextKill && o.killPerSecond > 0) {
            // At 20 kills a second the next is due 50 ms from now; if the victim picked is not
            // ready, this turn is lost.
            nextKill = now + static_cast<uint64_t>(1e9 / o.killPerSecond);
            size_t index = rng() % sessions.size();
            Session& victim = sessions[index];
            if (victim.state == State::Ready && victim.fd >= 0) {
                ++kills;
                client.Close(victim, true);
                // Copied before Start takes over the slot, so that the line position survives the
                // change of connection.
                bool lines = victim.lines;
                uint64_t next = victim.nextNumber;
                std::string id = victim.sessionId;
                // Only line sessions come back by ID; an echo session is replaced by a new one,
                // even with o.resume set.
                if (o.resume && lines) {
                    client.Start(index, id);
                    sessions[index].lines = true;
                    sessions[index].nextNumber = next;
                    ++resumes;
                } else {
                    client.Start(index, std::string());
                    sessions[index].lines = lines;
                    ++news;
                }
            }
        }
        if (now >= nextEcho) {
            nextEcho = now + 20000000ull;
            for (Session& s : sessions) {
                // Every 20 ms or so an echo session gets one more line until 4096 bytes are owed,
                // so a stalled echo cannot pile up text without bound.
                if (!s.lines && s.state == State::Ready && s.fd >= 0 && s.owed.size() < 4096) {
                    std::string text = "c" + std::to_string(s.echoCounter++) + "\n";
                    if (client.Send(s, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
                        s.owed += text;
                        echoBytes += text.size();
                    }
                }
            }
        }
        // Waits 5 ms at most, so that kills, echoes and silences come due without traffic too.
        int n = epoll_wait(client.Epoll(), events.data(), static_cast<int>(events.size()), 5);
        for (int i = 0; ok && i < n; ++i) {
            if (events[i].data.u64 == kStreamEvents) {
                ok = streams->Serve(problem);
                continue;
            }
            size_t index = events[i].data.u64;
            Session& s = sessions[index];
            if (s.state != State::Ready) {
                bool lines = s.lines;
                uint64_t next = s.nextNumber;
                State before = s.state;
                // The first command goes out once the relay has answered; a
                // resumed line session needs none (the host keeps writing).
                client.Step(index, events[i].events);
                if (s.state == State::Failed) {
                    problem = "session could not be opened or resumed: " + client.LastFailure() + ", last errorstatus " +
                              client.LastError();
                    ok = false;
                    break;
                }
                if (before != State::Ready && s.state == State::Ready) {
                    // A line session counts as resumed only if it had a line position to go on
                    // from; with next at 0 it is sent its command like a new one.
                    bool resumed = lines && next > 0 && o.resume;
                    s.lines = lines;
                    s.nextNumber = next;
                    if (lines && !resumed) {
                        if (client.Send(s, "l20\n", 4) != 4) {
                            ok = false;
                        }
                    } else if (!lines) {
                        if (client.Send(s, "e", 1) != 1) {
                            ok = false;
                        }
                    }
                    if (resumed && client.LastError() != "0") {
                        problem = "resumption answered errorstatus " + client.LastError();
                        ok = false;
                    }
                    // Bytes that came in behind the reply may already be in s.in, and no further
                    // event would announce them.
                    if (!Consume(s, problem)) {
                        ok = false;
                    }
                }
                continue;
            }
            char buf[65536];
            ssize_t got = client.Recv(s, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                problem = "relay closed a live session";
                ok = false;
                break;
            }
            if (got > 0) {
                s.in.append(buf, static_cast<size_t>(got));
                uint64_t before = s.nextNumber;
                if (!Consume(s, problem)) {
                    ok = false;
                    break;
                }
                lineCount += s.nextNumber - before;
            }
        }
    }
    std::string streamProblem;
    // Print stands before ok in the condition so that its figures appear after a failure too,
    // while an earlier problem keeps its place in the result.
    if (streams && !streams->Print(streamProblem) && ok) {
        ok = false;
        problem = streamProblem;
    }
    std::printf("soak_seconds %.1f\nsoak_sessions %d\nsoak_kills %llu\nsoak_resumed %llu\nsoak_new_sessions %llu\n"
                "soak_echo_bytes %llu\nsoak_lines_checked %llu\nsoak_result %s\n",
                Seconds(NowNs() - start), o.sessions, static_cast<unsigned long long>(kills),
                static_cast<unsigned long long>(resumes), static_cast<unsigned long long>(news),
                static_cast<unsigned long long>(echoBytes), static_cast<unsigned long long>(lineCount),
                ok ? "ok" : problem.c_str());
    return ok ? 0 : 1;
}

}  // namespace loadclient
