/*
 * Runs HTTP connections as state machines on one thread, driven by packets from a completion port.
 * A connection goes from Reading through Answering, when a worker builds the reply, to Writing,
 * and then back to Reading or on to Draining; replies that need no worker skip Answering. The
 * packet's key names the connection and its overlapped pointer says what happened. m_connections
 * owns the sessions while m_table decides who may be closed for room, so both must learn of each
 * change. Workers touch neither: they come back through Answered, which only posts a packet.
 */
#include "web/WebEventLoop.h"

#include <cerrno>
#include <new>

#include "platform/IoPort.h"
#include "platform/SocketErrors.h"
#include "runtime/LogLevel.h"
#include "runtime/Socket.h"
#include "runtime/TcpSocket.h"
#include "runtime/WsaErrorText.h"
#include "web/WebServices.h"
#include "web/WebSession.h"

namespace {

// The overlapped pointers of the port's packets: what a packet reports.
char s_readTag;
// Only the addresses of these tags matter, compared by Dispatch; their values are never read.
char s_writeTag;
// Posted by the loop to itself when input is at hand that the socket will not announce. It answers
// no Arm call, so it clears neither posted flag.
char s_pendingTag;
char s_answeredTag;

std::atomic<int> s_writeStallMs{CWebEventLoop::kWriteStallMs};

// Shortages that may pass once other descriptors or buffers are freed, so accepting pauses instead
// of ending.
bool IsOutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

CWebEventLoop::CWebEventLoop(CWebServices& services, IWebApplication* application, int maxConnections,
                             int maxPerAddress)
    : m_services(services),
      m_application(application),
      m_port(std::make_shared<IoPort>()),
      m_table(maxConnections, maxPerAddress)
{
}

// Defined here because destroying m_connections deletes sessions, which needs the full
// CWebSession; the header only declares it.
CWebEventLoop::~CWebEventLoop() = default;

void CWebEventLoop::SetWriteStallForTesting(int milliseconds)
{
    s_writeStallMs.store(milliseconds > 0 ? milliseconds : kWriteStallMs);
}

bool CWebEventLoop::IsOpen() const
{
    return m_port->IsOpen();
}

void CWebEventLoop::Run(CSocket& listener)
{
    // The listener must not block: AcceptSome accepts until nothing is waiting, and a blocking
    // accept would then hold up all connections.
    if (listener.SetNonBlocking() != 0 || listener.AssociatePort(m_port, kListenerKey) != 0 ||
        listener.PostReadable(&s_readTag) != IoPort::kIoPending) {
        m_services.Log(LOG_ERROR, "HTTP service cannot wait for connections: %s", WsaErrorText(LastSocketError()));
        return;
    }
    m_nextSweep = Clock::now() + std::chrono::milliseconds(kTickMs);
    while (!m_services.IsStopping()) {
        IoPortPacket packet;
        if (m_port->Wait(kTickMs, &packet))
            Dispatch(packet, listener);
        // The sweep goes by the clock and not by an empty Wait, since a busy port might never
        // leave Wait without a packet and no time limit would then be enforced.
        Clock::time_point now = Clock::now();
        if (now >= m_nextSweep) {
            m_nextSweep = now + std::chrono::milliseconds(kTickMs);
            Sweep(now);
        }
    }
    EndAll();
}

void CWebEventLoop::Answered(uint64_t id)
{
    m_port->Post(0, static_cast<uintptr_t>(id), &s_answeredTag);
}

void CWebEventLoop::Dispatch(const IoPortPacket& packet, CSocket& listener)
{
    if (packet.key == kListenerKey) {
        if (packet.overlapped == &s_readTag && packet.ok)
            AcceptSome(listener);
        return;
    }
    // Ids only count up and start above kListenerKey, so a late packet cannot reach a newer
    // connection by mistake.
    auto found = m_connections.find(packet.key);
    // A packet of a connection that has ended (its close fails its pending read).
    if (found == m_connections.end())
        return;
    Connection& connection = found->second;
    if (packet.overlapped == &s_answeredTag) {
        if (connection.phase == Phase::Answering)
            OnAnswered(packet.key, connection);
        return;
    }
    // Each request to the port yields one packet. The flag is cleared before any handler runs, so
    // that Arm asks again instead of taking the old request for a pending one.
    if (packet.overlapped == &s_readTag)
        connection.readPosted = false;
    else if (packet.overlapped == &s_writeTag)
        connection.writePosted = false;
    // While Answering, a worker is using the session, so even a failed socket must wait until the
    // answered packet returns.
    if (!packet.ok) {
        if (connection.phase != Phase::Answering)
            Close(packet.key);
        return;
    }
    switch (connection.phase) {
    case Phase::Reading:
        if (packet.overlapped == &s_writeTag)
            OnWrite(packet.key, connection);
        else
            OnRead(packet.key, connection);
        break;
    case Phase::Writing:
        // A read packet in this phase has only cleared its flag; StartReading asks for a new one
        // after the answer.
        if (packet.overlapped == &s_writeTag)
            OnWrite(packet.key, connection);
        break;
    case Phase::Draining:
        if (packet.overlapped != &s_writeTag)
            OnDrain(packet.key, connection);
        break;
    case Phase::Answering:
        break;
    }
}

void CWebEventLoop::AcceptSome(CSocket& listener)
{
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        std::unique_ptr<CTcpSocket> socket = listener.Accept();
        if (socket) {
            if (m_acceptPaused) {
                m_acceptPaused = false;
                m_services.Log(LOG_WARNING, "HTTP service: descriptors available again; accepting connections");
            }
            Accepted(std::move(socket));
            continue;
        }
        // Saved at once, as the logging calls below could change errno.
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            break;
        // Other errors, such as a peer that gave up before it was accepted, use up one of the 16
        // tries and the loop goes on.
        if (IsOutOfDescriptors(error)) {
            // The waiting connection keeps the listener readable: a pause
            // instead of an accept that fails again at once.
            if (!m_acceptPaused) {
                int code = SocketErrorFromErrno(error);
                m_services.Log(LOG_ERROR, "HTTP service: unable to accept connections: %s (%d)", WsaErrorText(code),
                               code);
            }
            // Returns without asking for the listener again. Sweep posts its packet by hand once
            // m_acceptResume has passed, and the next successful accept ends the pause.
            m_acceptPaused = true;
            m_acceptResume = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
            return;
        }
    }
    // Also reached after 16 accepts with more waiting: the rest come with a later packet, after
    // other connections had a turn.
    listener.PostReadable(&s_readTag);
}

void CWebEventLoop::Accepted(std::unique_ptr<CTcpSocket> socket)
{
    socket->SetNoDelay();
    CInetAddress peer;
    socket->GetPeerAddress(&peer);
    std::vector<uint64_t> victims;
    // A connection whose request has arrived but has not been read yet (the
    // loop was busy accepting) is not a slow peer: it is spared.
    auto inputArrived = [this](uint64_t id) {
        auto found = m_connections.find(id);
        return found != m_connections.end() && found->second.session->Connection().HasUnreadInput();
    };
    bool room = m_table.MakeRoom(peer.GetAddress(), victims, inputArrived);
    // The chosen ones have left the table: they are closed even when room
    // could not be made in the end.
    for (uint64_t victim : victims) {
        auto found = m_connections.find(victim);
        if (found != m_connections.end())
            m_services.Log(LOG_DEBUG, "HTTP session for %s closed to make room for a new connection",
                           found->second.session->GetPeerText());
        Close(victim);
    }
    if (!room) {
        m_services.Log(LOG_DEBUG, "HTTP connection from %s refused: %d connections are being served",
                       peer.GetText(), m_table.Count());
        // The socket is still held by the unique_ptr here, so returning closes it.
        return;
    }
    uint64_t id = m_nextId++;
    if (socket->AssociatePort(m_port, static_cast<uintptr_t>(id)) != 0)
        return;
    uint32_t number = m_sessionNumber;
    m_sessionNumber = CWebServices::NextSessionNumber(m_sessionNumber);
    // The session takes the socket over. If its allocation fails, no constructor has run and the
    // socket must be deleted here.
    CTcpSocket* raw = socket.release();
    std::unique_ptr<CWebSession> session(new (std::nothrow)
                                             CWebSession(&m_services, m_application, peer, raw, number));
    if (!session) {
        delete raw;
        return;
    }
    if (!session->Connection().IsOpen())
        return;
    m_services.Log(LOG_DEBUG, "HTTP session started for %s", peer.GetText());
    // The connection must be in both maps before StartReading, which may close it by id and whose
    // SetWaiting ignores unknown ids.
    Connection& connection = m_connections[id];
    connection.session = std::move(session);
    m_table.Add(id, peer.GetAddress(), Clock::now());
    StartReading(id, connection);
}

// May end in Close, which destroys the connection: callers must not use their reference
// afterwards. The same holds for the other Start and On methods.
void CWebEventLoop::StartReading(uint64_t id, Connection& connection)
{
    connection.phase = Phase::Reading;
    connection.session->BeginRequest();
    m_table.SetWaiting(id, Clock::now());
    SetReadDeadline(connection);
    // Plaintext that TLS already holds is announced by no readiness.
    if (connection.session->Connection().HasPendingInput())
        m_port->Post(0, static_cast<uintptr_t>(id), &s_pendingTag);
    else if (!Arm(connection, false))
        Close(id);
}

void CWebEventLoop::SetReadDeadline(Connection& connection)
{
    const CWebSession& session = *connection.session;
    // The limit covers the whole request and later bytes do not extend it, so a peer sending one
    // byte at a time still runs out of time.
    int wait = session.RequestStarted() ? CWebSession::RequestTimeMs() : session.IdleWaitMs();
    connection.deadline = Clock::now() + std::chrono::milliseconds(wait);
}

bool CWebEventLoop::Arm(Connection& connection, bool write)
{
    bool& posted = write ? connection.writePosted : connection.readPosted;
    // At most one request per direction is outstanding; asking twice would bring two packets for a
    // single flag.
    if (posted)
        return true;
    CWebConnection& stream = connection.session->Connection();
    int result = write ? stream.PostWritable(&s_writeTag) : stream.PostReadable(&s_readTag);
    posted = result == IoPort::kIoPending;
    return posted;
}

void CWebEventLoop::OnRead(uint64_t id, Connection& connection)
{
    CWebSession& session = *connection.session;
    // Noted before OnReadable changes it, since only a change of this state sets a new deadline.
    bool started = session.RequestStarted();
    CWebSession::ReadResult result = session.OnReadable();
    // The first byte of a request starts its own time bound; a request
    // dropped unanswered starts the idle wait again.
    if (started != session.RequestStarted())
        SetReadDeadline(connection);
    switch (result) {
    case CWebSession::ReadResult::Close:
        Close(id);
        return;
    case CWebSession::ReadResult::Reply:
        // This answer needs no worker. StartWriting marks the connection served but not answered,
        // so it gains no rank over those that never sent a whole request.
        StartWriting(id, connection);
        return;
    case CWebSession::ReadResult::Request:
        // From here until the answered packet the session belongs to the worker. Phase and table
        // entry together keep Sweep, Dispatch and MakeRoom from closing it.
        connection.phase = Phase::Answering;
        m_table.SetServedRequest(id);
        if (!m_services.QueueAnswer(connection.session.get(), id))
            Close(id);
        return;
    case CWebSession::ReadResult::Wait:
    case CWebSession::ReadResult::More:
        break;
    }
    // Output may be left over while the request is still being read, so a connection can wait for
    // both directions at once; OnWrite sends the rest without leaving Reading.
    if (session.Connection().HeldOutput() > 0 && !Arm(connection, true)) {
        Close(id);
        return;
    }
    // Bytes left after a bounded read come back after the other
    // connections' turn; TLS plaintext held in the channel is announced by
    // no readiness.
    if (result == CWebSession::ReadResult::More)
        m_port->Post(0, static_cast<uintptr_t>(id), &s_pendingTag);
    else if (!Arm(connection, false))
        Close(id);
}

void CWebEventLoop::OnAnswered(uint64_t id, Connection& connection)
{
    if (connection.session->EndWithoutAnswer()) {
        Close(id);
        return;
    }
    StartWriting(id, connection);
}

void CWebEventLoop::StartWriting(uint64_t id, Connection& connection)
{
    connection.phase = Phase::Writing;
    m_table.SetServed(id);
    connection.deadline = Clock::now() + std::chrono::milliseconds(s_writeStallMs.load());
    // Tries at once instead of waiting for a packet: a short answer may go out whole, and OnWrite
    // arms the socket only if it has to wait.
    OnWrite(id, connection);
}

void CWebEventLoop::OnWrite(uint64_t id, Connection& connection)
{
    CWebSession& session = *connection.session;
    if (connection.phase == Phase::Reading) {
        // What the reading left to send: "100 Continue" or TLS handshake messages.
        int held = session.Connection().Flush();
        if (held < 0)
            Close(id);
        else if (held > 0 && !Arm(connection, true))
            Close(id);
        return;
    }
    CWebSession::WriteResult result = session.OnWritable();
    // Only progress moves the deadline. With 15000 ms, a peer that takes some bytes every 10
    // seconds may go on as long as it needs, while one that stops taking them is closed by Sweep.
    if (session.TakeWriteProgress())
        connection.deadline = Clock::now() + std::chrono::milliseconds(s_writeStallMs.load());
    switch (result) {
    case CWebSession::WriteResult::Failed:
        Close(id);
        return;
    case CWebSession::WriteResult::Wait:
        if (!Arm(connection, true))
            Close(id);
        return;
    case CWebSession::WriteResult::Done:
        break;
    }
    if (session.CloseAfterAnswer())
        StartDraining(id, connection);
    else
        StartReading(id, connection);
}

void CWebEventLoop::StartDraining(uint64_t id, Connection& connection)
{
    connection.phase = Phase::Draining;
    connection.drained = 0;
    connection.deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
    // Its answer is out, so the connection may again be closed to make room for a new one.
    m_table.SetWaiting(id, Clock::now());
    OnDrain(id, connection);
}

void CWebEventLoop::OnDrain(uint64_t id, Connection& connection)
{
    for (;;) {
        int count = connection.session->Connection().Discard();
        // Tested before the negative counts, which mean the connection is over; here the peer
        // merely has nothing more to read yet.
        if (count == CWebConnection::kNothingWaiting)
            break;
        if (count < 0) {
            Close(id);
            return;
        }
        connection.drained += count;
        // The sum runs over all calls in this phase, and neither it nor the deadline starts again
        // with new bytes, so a peer that keeps sending cannot hold the connection.
        if (connection.drained >= kDrainBytes) {
            Close(id);
            return;
        }
    }
    if (!Arm(connection, false))
        Close(id);
}

void CWebEventLoop::Close(uint64_t id)
{
    auto found = m_connections.find(id);
    // Does nothing for a victim of MakeRoom, which has already left the table.
    m_table.Remove(id);
    if (found == m_connections.end())
        return;
    m_services.Log(LOG_DEBUG, "HTTP session ended for %s", found->second.session->GetPeerText());
    m_connections.erase(found);
}

void CWebEventLoop::Sweep(Clock::time_point now)
{
    if (m_acceptPaused && now >= m_acceptResume)
        m_port->Post(0, kListenerKey, &s_readTag);
    // The ids are collected first because TimedOut may erase from m_connections, which would break
    // the running loop.
    std::vector<uint64_t> expired;
    for (auto& [id, connection] : m_connections)
        if (connection.phase != Phase::Answering && connection.deadline <= now)
            expired.push_back(id);
    for (uint64_t id : expired) {
        auto found = m_connections.find(id);
        if (found != m_connections.end())
            TimedOut(id, found->second);
    }
}

void CWebEventLoop::TimedOut(uint64_t id, Connection& connection)
{
    switch (connection.phase) {
    case Phase::Reading:
        // True when there is something to tell the peer about its unfinished request; a connection
        // that was merely idle is closed without a word.
        if (connection.session->EndIncompleteRequest())
            StartWriting(id, connection);
        else
            Close(id);
        return;
    case Phase::Writing:
        m_services.Log(LOG_DEBUG, "HTTP answer to %s not taken in time", connection.session->GetPeerText());
        Close(id);
        return;
    case Phase::Draining:
        Close(id);
        return;
    case Phase::Answering:
        return;
    }
}

void CWebEventLoop::EndAll()
{
    std::vector<uint64_t> idle;
    for (auto& [id, connection] : m_connections)
        if (connection.phase != Phase::Answering)
            idle.push_back(id);
    for (uint64_t id : idle)
        Close(id);
    // Workers still build answers for the others: each comes back through
    // the port, and only then is its connection deleted.
    Clock::time_point limit = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
    while (!m_connections.empty() && Clock::now() < limit) {
        IoPortPacket packet;
        // Other packets no longer matter. The finished answer is not sent: its return only shows
        // that the worker has let go, so the session can be deleted.
        if (m_port->Wait(kTickMs, &packet) && packet.overlapped == &s_answeredTag)
            Close(packet.key);
    }
    for (auto& [id, connection] : m_connections) {
        // A worker that never came back may still use its connection: it is
        // left to it rather than freed under it.
        m_services.Log(LOG_ERROR, "HTTP session for %s left to its worker at stop", connection.session->GetPeerText());
        (void)connection.session.release();
    }
    m_connections.clear();
}
