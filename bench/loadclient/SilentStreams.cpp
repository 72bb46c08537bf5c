/*
 * Keeps sessions streaming numbered lines, makes some stop reading for a while, brings each back
 * on a second connection and checks the line numbers across the change. Open must succeed first,
 * since it sizes the vectors that the rest reads by session index. After that Tick starts and ends
 * silences by the clock, while Serve handles socket events: it drives a returning session until it
 * is ready, and Resumed then joins the old connection's last bytes to the new one's. Errors come
 * back as text in problem.
 */
#include "SilentStreams.h"

#include <cerrno>
#include <cstdio>
#include <sys/epoll.h>
#include <unistd.h>

#include "HostCommands.h"
#include "LineStream.h"
#include "SocketState.h"

namespace loadclient {

SilentStreams::SilentStreams(const Options& o, SSL_CTX* tls) : m_options(StreamOptions(o)), m_client(m_options, tls) {}

SilentStreams::~SilentStreams()
{
    // Sockets that Return took from the client and Resumed has not closed yet belong to this
    // object; -1 marks an index with none.
    for (int fd : m_held) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool SilentStreams::Open(std::string& problem)
{
    const int count = m_options.streams;
    std::string command = RateCommand(m_options.rate);
    if (!m_client.Open(count, command, false, 60) || m_client.Ready() != count) {
        problem = "stream sessions could not be opened (" + m_client.LastError() + ")";
        return false;
    }
    // A returning client must not send the rate command again, because its kept host is still
    // writing.
    m_client.SetFirst(std::string(), false);
    auto& sessions = m_client.Sessions();
    m_held.assign(sessions.size(), -1);
    m_silentUntil.assign(sessions.size(), 0);
    m_oldIn.assign(sessions.size(), std::string());
    m_oldNext.assign(sessions.size(), 0);
    m_oldSynced.assign(sessions.size(), false);
    m_oldGapAllowed.assign(sessions.size(), false);
    m_silences.assign(sessions.size(), 0);
    m_lastReturn.assign(sessions.size(), std::string("none"));
    m_ids.assign(sessions.size(), std::string());
    for (Session& s : sessions) {
        s.lines = true;
        s.lineWidth = kRateLineWidth;
        if (!Check(s, problem)) {
            return false;
        }
    }
    m_nextDrop = NowNs();
    return true;
}

void SilentStreams::Tick(uint64_t now)
{
    auto& sessions = m_client.Sessions();
    if (now >= m_nextDrop && m_options.silentDropsPerSecond > 0) {
        // The next drop is counted from now, so late ticks are not made up for: at 4 drops a
        // second it is due 250 ms after this one.
        m_nextDrop = now + static_cast<uint64_t>(1e9 / m_options.silentDropsPerSecond);
        size_t index = m_rng() % sessions.size();
        Session& s = sessions[index];
        // A session qualifies only when it is ready, not silent already and rid of its last
        // displaced connection. A pick that does not qualify loses its turn, so fewer drops may
        // happen than the rate asks for.
        if (s.state == State::Ready && s.fd >= 0 && m_silentUntil[index] == 0 && m_held[index] < 0) {
            m_client.Unwatch(s);
            bool longSilence = m_rng() % 2 == 0;
            std::uniform_real_distribution<double> silence(longSilence ? kLongStart : kShortest,
                                                            longSilence ? kLongest : kShortEnd);
            double seconds = silence(m_rng);
            m_silentUntil[index] = now + static_cast<uint64_t>(seconds * 1e9);
            m_silences[index] = seconds;
            ++m_drops;
            m_long += longSilence ? 1 : 0;
        }
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (m_silentUntil[i] != 0 && now >= m_silentUntil[i]) {
            m_silentUntil[i] = 0;
            Return(i);
        }
    }
}

bool SilentStreams::Serve(std::string& problem)
{
    auto& sessions = m_client.Sessions();
    epoll_event events[64];
    int n = epoll_wait(m_client.Epoll(), events, 64, 0);
    for (int i = 0; i < n; ++i) {
        size_t index = events[i].data.u64;
        Session& s = sessions[index];
        if (s.state != State::Ready) {
            m_client.Step(index, events[i].events);
            if (s.state == State::Failed) {
                problem = "silent client could not come back: " + m_client.LastFailure() + ", last errorstatus " +
                          m_client.LastError();
                return false;
            }
            if (s.state == State::Ready && !Resumed(index, problem)) {
                return false;
            }
            continue;
        }
        char buf[65536];
        ssize_t got = m_client.Recv(s, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            problem = "relay closed a live stream session";
            return false;
        }
        if (got > 0) {
            s.in.append(buf, static_cast<size_t>(got));
            if (!Check(s, problem)) {
                return false;
            }
        }
    }
    return true;
}

bool SilentStreams::Print(std::string& problem) const
{
    std::printf("soak_streams %d\nsoak_silent_drops %llu\nsoak_silent_long %llu\nsoak_silent_returns %llu\n"
                "soak_silent_resumed %llu\nsoak_silent_stalled %llu\nsoak_silent_closed_by_relay %llu\n"
                "soak_silent_lines_lost_after_close %llu\nsoak_stream_lines_checked %llu\n"
                "soak_silent_drained_bytes %llu\n",
                m_options.streams, static_cast<unsigned long long>(m_drops), static_cast<unsigned long long>(m_long),
                static_cast<unsigned long long>(m_returns),
                static_cast<unsigned long long>(m_resumed), static_cast<unsigned long long>(m_stalled),
                static_cast<unsigned long long>(m_closedByRelay), static_cast<unsigned long long>(m_lost),
                static_cast<unsigned long long>(m_lines), static_cast<unsigned long long>(m_drainedBytes));
    // A run in which no silent client got back counts as failed, which covers drops switched off
    // and a run that ends before the first silence does.
    if (m_resumed == 0) {
        problem = "no silent client came back";
        return false;
    }
    return true;
}

// The streams run with these settings whatever the caller passed. The receive buffer has to be
// kReceiveBuffer because kStalledBytes is reckoned from it.
Options SilentStreams::StreamOptions(Options o)
{
    o.hsp = o.streamHsp;
    o.keepHost = true;
    o.narrow = true;
    o.receiveBuffer = kReceiveBuffer;
    o.sources = 1;
    o.window = 16;
    o.password.clear();
    return o;
}

// The new connection takes the session's place while the old one is still
// open and unread; the old one is closed once the new one is in.
void SilentStreams::Return(size_t index)
{
    Session& s = m_client.Sessions()[index];
    // The socket states are read first, while s.fd is still the old connection; after Release and
    // Start the slot belongs to the new one.
    RelayEnd relay = FindRelayEnd(m_options.port, s.fd);
    m_stalled += relay.queued >= kStalledBytes ? 1 : 0;
    bool closed = relay.closed || PeerClosed(s.fd);
    m_closedByRelay += closed ? 1 : 0;
    char text[200];
    std::snprintf(text, sizeof text, "from port %u after %.1f s of silence; the relay held %ld unacknowledged bytes for it%s",
                  LocalPort(s.fd), m_silences[index], relay.queued, closed ? " and had closed it" : "");
    m_lastReturn[index] = text;
    uint64_t next = s.nextNumber;
    m_ids[index] = s.sessionId;
    // What the old connection still brings is read after the return.
    m_oldIn[index] = s.in;
    // These go with the bytes saved in m_oldIn, so that Resumed can carry on the old stream where
    // its last check stopped, even in the middle of a line.
    m_oldNext[index] = s.nextNumber;
    m_oldSynced[index] = s.sawFirstLine;
    m_oldGapAllowed[index] = s.gapAllowed;
    m_held[index] = m_client.Release(s);
    m_client.Start(index, m_ids[index]);
    Session& back = m_client.Sessions()[index];
    back.lines = true;
    back.lineWidth = kRateLineWidth;
    // This is provisional: Resumed sets it anew once the old socket has been read to its end.
    back.nextNumber = next;
    // A client the relay had let go (its write time-out) left the host's
    // output to the reconnect buffer alone, which keeps only the newest of
    // it: its replay may begin past what the client saw. A client still
    // attached must find in the replay and what follows it every byte its
    // old connection never got, with the default reconnect buffer: the relay
    // keeps all it could not hand to the old socket.
    back.gapAllowed = closed;
    ++m_returns;
}

bool SilentStreams::Resumed(size_t index, std::string& problem)
{
    Session& s = m_client.Sessions()[index];
    if (m_client.LastError() != "0" || s.sessionId != m_ids[index]) {
        problem = "silent client's return answered errorstatus " + m_client.LastError();
        return false;
    }
    // Everything the old connection's socket got counts as received: the new
    // one must go on at or before the first line it lacks.
    Session old;
    old.lines = true;
    old.lineWidth = kRateLineWidth;
    old.in = m_oldIn[index];
    old.nextNumber = m_oldNext[index];
    old.sawFirstLine = m_oldSynced[index];
    old.gapAllowed = m_oldGapAllowed[index];
    bool drained = DrainOld(index, old.in);
    // Closed before drained is looked at, so that neither outcome leaves it open and the
    // destructor finds -1.
    close(m_held[index]);
    m_held[index] = -1;
    if (!drained) {
        problem = "the displaced connection of stream session " + std::to_string(index) + " was never closed";
        return false;
    }
    uint64_t lostBefore = old.linesLost;
    if (!Consume(old, problem)) {
        problem += " (the displaced connection of stream session " + std::to_string(index) + ")";
        return false;
    }
    m_lost += old.linesLost - lostBefore;
    m_lines += old.nextNumber - m_oldNext[index];
    s.nextNumber = old.nextNumber;
    ++m_resumed;
    return Check(s, problem);
}

// Reads the displaced connection to its end, which the relay closed behind
// what it had handed to its socket.
bool SilentStreams::DrainOld(size_t index, std::string& in)
{
    char buf[65536];
    const uint64_t end = NowNs() + kDrainSeconds * kNsPerSecond;
    for (;;) {
        ssize_t got = read(m_held[index], buf, sizeof buf);
        if (got > 0) {
            in.append(buf, static_cast<size_t>(got));
            m_drainedBytes += static_cast<uint64_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            return true;
        } else if (NowNs() >= end) {
            // The deadline counts only when nothing is there to read. Until this method returns
            // the soak's loop waits, so its other sessions are not served.
            return false;
        } else {
            Pause(0.001);
        }
    }
}

// Checks what s.in holds and keeps the totals, also on failure, where the message gains the
// session's last return and what its connection brought.
bool SilentStreams::Check(Session& s, std::string& problem)
{
    uint64_t before = s.nextNumber;
    uint64_t lostBefore = s.linesLost;
    bool ok = Consume(s, problem);
    m_lost += s.linesLost - lostBefore;
    if (!ok) {
        // The index is the distance from the start of the client's vector, so s must be one of its
        // elements; Resumed therefore calls Consume directly for its local old.
        size_t index = static_cast<size_t>(&s - m_client.Sessions().data());
        problem += " (stream session " + std::to_string(index) + ", last return " + m_lastReturn[index] +
                   "; this connection brought " + DescribeRuns(s) + ")";
    }
    // The counts are unsigned: without the comparison a number that went back would add a huge
    // value.
    m_lines += s.nextNumber > before ? s.nextNumber - before : 0;
    return ok;
}

// What a connection whose stream broke brings, as runs of consecutive line
// numbers: what has come and what comes within a second more.
std::string SilentStreams::DescribeRuns(Session& s)
{
    char buf[65536];
    const uint64_t end = NowNs() + kNsPerSecond;
    while (s.fd >= 0 && NowNs() < end && s.in.size() < (16u << 20)) {
        ssize_t got = m_client.Recv(s, buf, sizeof buf);
        if (got > 0) {
            s.in.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        } else {
            Pause(0.001);
        }
    }
    std::string runs;
    int count = 0;
    uint64_t first = 0, last = 0;
    bool open = false;
    size_t at = 0, lineEnd;
    auto close = [&] {
        if (open && count++ < 8) {
            runs += (runs.empty() ? "" : ", ") + std::to_string(first) + ".." + std::to_string(last);
        }
    };
    while ((lineEnd = s.in.find('\n', at)) != std::string::npos) {
        uint64_t n = 0;
        if (ParseLine(s.in.substr(at, lineEnd - at), s.lineWidth, n)) {
            if (!open || n != last + 1) {
                close();
                first = n;
                open = true;
            }
            last = n;
        }
        at = lineEnd + 1;
    }
    close();
    return std::to_string(s.in.size()) + " bytes, lines " + (runs.empty() ? "none" : runs) +
           (count > 8 ? " and " + std::to_string(count - 8) + " more runs" : "");
}

}  // namespace loadclient
