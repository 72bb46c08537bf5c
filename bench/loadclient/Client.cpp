/*
 * Runs many client connections as non-blocking state machines on one epoll set. Start begins a
 * connect, and Step then acts on the session's state: Connected, Handshake, Greet and TakeReply
 * lead it to Begin, which sends the first command, and Settle marks it ready. Events carry the
 * session's index and not its address, so they stay valid when m_sessions grows. Send and Recv
 * hide whether bytes travel plain, through TLS or through the link cipher. A step that goes wrong
 * calls Fail, which closes the connection and sets the state to Failed, so callers look at the
 * state afterwards.
 */
#include "Client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HspCodec.h"
#include "SocketState.h"

namespace loadclient {

// The options are held by reference and must outlive the client. Without a password m_digest stays
// empty, which the HSP steps take as the sign that no link cipher is wanted.
Client::Client(const Options& options, SSL_CTX* tls)
    : m_options(options), m_tls(tls), m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_digest(options.password.empty() ? std::string() : Sha1({options.password}))
{
}

Client::~Client()
{
    // Sessions go before the epoll descriptor, because Close still removes their sockets from it.
    for (Session& s : m_sessions) {
        Close(s, false);
    }
    close(m_epoll);
}

void Client::SetFirst(const std::string& first, bool probe)
{
    // Read by Begin, so sessions started later through Start send these bytes as well.
    m_first = first;
    m_probe = probe;
}

bool Client::Open(int count, const std::string& first, bool probe, double limitSeconds)
{
    // A true result means that no new session is pending, not that all succeeded: failed ones
    // count as done, and Ready tells them apart.
    SetFirst(first, probe);
    size_t base = m_sessions.size();
    // This can move the sessions, so a Session reference taken before Open must not be used after
    // it.
    m_sessions.resize(base + static_cast<size_t>(count));
    size_t next = base;
    int inFlight = 0;
    int done = 0;
    const uint64_t end = NowNs() + static_cast<uint64_t>(limitSeconds * 1e9);
    std::vector<epoll_event> events(1024);
    auto settled = [](State state) { return state == State::Ready || state == State::Failed; };
    while (done < count && NowNs() < end) {
        while (inFlight < m_options.window && next < m_sessions.size()) {
            Start(next, std::string());
            ++inFlight;
            // Start can fail at once, and then no event will follow; uncounted here, the session
            // would hold its place in the window until the deadline.
            if (settled(m_sessions[next].state)) {
                --inFlight;
                ++done;
            }
            ++next;
        }
        int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 50);
        for (int i = 0; i < n; ++i) {
            size_t index = events[i].data.u64;
            // Sessions from earlier calls share the epoll set and are stepped too; comparing the
            // states keeps one that was already ready from being counted again.
            State before = m_sessions[index].state;
            Step(index, events[i].events);
            if (!settled(before) && settled(m_sessions[index].state)) {
                --inFlight;
                ++done;
            }
        }
    }
    return done == count;
}

void Client::Unwatch(Session& s)
{
    if (s.fd >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, s.fd, nullptr);
    }
}

int Client::Release(Session& s)
{
    // Must come before fd is cleared. With fd at -1, a later Close or Start on this slot leaves
    // the caller's socket open.
    Unwatch(s);
    int fd = s.fd;
    s.fd = -1;
    return fd;
}

int Client::Ready(size_t from) const
{
    return static_cast<int>(std::count_if(m_sessions.begin() + static_cast<std::ptrdiff_t>(from), m_sessions.end(),
                                          [](const Session& s) { return s.state == State::Ready; }));
}

void Client::Start(size_t index, std::string resumeId)
{
    Session& s = m_sessions[index];
    // The old connection is closed before its record is overwritten, or its socket and TLS object
    // would leak. The ID comes by value, so a caller can pass this slot's own sessionId and still
    // have it after the reset.
    Close(s, false);
    s = Session();
    s.startNs = NowNs();
    s.sessionId = std::move(resumeId);
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        Fail(s, "no socket");
        return;
    }
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Both are set before connect because the SYN already carries the segment size and the window
    // scale derived from the buffer.
    if (m_options.narrow) {
        setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &m_options.receiveBuffer, sizeof m_options.receiveBuffer);
        setsockopt(s.fd, IPPROTO_TCP, TCP_MAXSEG, &kEthernetMss, sizeof kEthernetMss);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (m_options.sources > 1) {
        // The port is chosen at connect time, per destination.
        setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        // Spreads sessions over loopback source addresses, each with its own range of local ports:
        // with 4 sources, index 5 binds to 127.0.0.2.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(index % static_cast<size_t>(m_options.sources)));
        if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            Fail(s, "bind failed");
            return;
        }
    }
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_options.port);
    int rc = connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // EINPROGRESS is the normal case here; the outcome arrives as an event and is read in
    // Connected.
    if (rc != 0 && errno != EINPROGRESS) {
        Fail(s, "connect failed");
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = index;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, s.fd, &ev);
}

void Client::Close(Session& s, bool abort)
{
    // A closed session has fd -1 and no ssl, so closing it again does nothing. The state is left
    // to the caller.
    if (s.fd >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, s.fd, nullptr);
        if (abort) {
            // Linger with zero seconds makes close send a reset instead of an orderly end.
            linger hard{1, 0};
            setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else if (s.ssl && SSL_is_init_finished(s.ssl)) {
            // Sends the TLS close notice, which needs the socket still open and a completed
            // handshake.
            SSL_shutdown(s.ssl);
        }
        close(s.fd);
        s.fd = -1;
    }
    if (s.ssl) {
        SSL_free(s.ssl);
        s.ssl = nullptr;
    }
}

void Client::Fail(Session& s, const char* reason)
{
    // Saved first, since the calls below may change errno. The text is also built before Close,
    // while the local port can still be read.
    const int error = errno;
    char text[200];
    std::snprintf(text, sizeof text, "%s (local port %u, state %d, %s, %.1f ms after its connect, %s)", reason,
                  s.fd >= 0 ? LocalPort(s.fd) : 0u, static_cast<int>(s.state), std::strerror(error),
                  static_cast<double>(NowNs() - s.startNs) / 1e6, s.sessionId.empty() ? "new session" : "resuming");
    m_lastFailure = text;
    Close(s, false);
    s.state = State::Failed;
    ++m_failures;
}

void Client::Step(size_t index, uint32_t events)
{
    Session& s = m_sessions[index];
    switch (s.state) {
    case State::Connecting:
        Connected(index, events);
        return;
    case State::Handshake:
        Handshake(index);
        return;
    case State::Failed:
        return;
    default:
        break;
    }
    char buf[8192];
    for (;;) {
        ssize_t got = Recv(s, buf, sizeof buf);
        // An end of stream fails a ready session too; EAGAIN and EINTR just leave it waiting for
        // the next event.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            Fail(s, "connection ended");
            return;
        }
        if (got < 0) {
            return;
        }
        s.in.append(buf, static_cast<size_t>(got));
        // TakeReply may leave the session ready, probing or failed. Bytes behind the reply remain
        // in s.in and count as first bytes below.
        if (s.state == State::Reply) {
            TakeReply(s);
        } else if (s.state == State::Probe) {
            s.in.clear();
            s.state = State::Ready;
            s.readyNs = NowNs();
        }
        // replyNs is set in TakeReply, so the first byte is timed for HSP sessions and not for
        // direct links.
        if (s.state == State::Ready && s.replyNs != 0 && s.firstByteNs == 0 && !s.in.empty()) {
            s.firstByteNs = NowNs();
        }
        // A full buffer may leave more behind (in the socket or in TLS's
        // own buffer, which epoll cannot see).
        if (static_cast<size_t>(got) < sizeof buf || s.state == State::Failed) {
            return;
        }
    }
}

ssize_t Client::Send(Session& s, const char* data, size_t n)
{
    if (s.ssl) {
        // SSL_get_error also looks at the thread's error queue, where a leftover from another
        // session would be taken for this call's failure.
        ERR_clear_error();
        int rc = SSL_write(s.ssl, data, static_cast<int>(n));
        if (rc > 0) {
            return rc;
        }
        int error = SSL_get_error(s.ssl, rc);
        errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : EIO;
        return -1;
    }
    if (!s.sendCipher) {
        return write(s.fd, data, n);
    }
    // Enciphers with a copy and keeps it once the whole write has gone out. After EAGAIN the key
    // stream therefore stands where it was, still in step with the peer.
    Rc4 next = *s.sendCipher;
    std::string wire(data, n);
    next.Crypt(wire.data(), n);
    ssize_t put = write(s.fd, wire.data(), n);
    if (put == static_cast<ssize_t>(n)) {
        *s.sendCipher = next;
        return put;
    }
    if (put >= 0) {
        errno = EIO;
        return -1;
    }
    return put;
}

ssize_t Client::Recv(Session& s, char* buf, size_t n)
{
    if (!s.ssl) {
        ssize_t got = read(s.fd, buf, n);
        if (got > 0 && s.receiveCipher) {
            // Deciphers in place and advances the key stream, so each received byte must pass
            // through here once and in order.
            s.receiveCipher->Crypt(buf, static_cast<size_t>(got));
        }
        return got;
    }
    size_t total = 0;
    // One SSL_read yields at most one record, so this gathers records until the buffer is full or
    // nothing more is ready.
    while (total < n) {
        ERR_clear_error();
        int rc = SSL_read(s.ssl, buf + total, static_cast<int>(n - total));
        if (rc > 0) {
            total += static_cast<size_t>(rc);
            continue;
        }
        // Data already gathered is handed over first; an end or error met behind it is left for
        // the next call to report.
        if (total > 0) {
            break;
        }
        int error = SSL_get_error(s.ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(total);
}

void Client::Watch(size_t index, bool writable)
{
    epoll_event ev{};
    // Write interest is kept on just while needed: an idle socket is nearly always writable and
    // would wake epoll_wait without pause.
    ev.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
    ev.data.u64 = index;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_sessions[index].fd, &ev);
}

void Client::Connected(size_t index, uint32_t events)
{
    Session& s = m_sessions[index];
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
        Fail(s, "connect failed");
        return;
    }
    // Without EPOLLOUT the connect has not completed yet, so the session goes on waiting.
    if (!(events & EPOLLOUT)) {
        return;
    }
    Watch(index, false);
    if (!m_tls) {
        Greet(s);
        return;
    }
    s.ssl = SSL_new(m_tls);
    if (m_options.stop == Stop::AfterHello) {
        SendClientHello(s);
        return;
    }
    if (!s.ssl || SSL_set_fd(s.ssl, s.fd) != 1) {
        Fail(s, "no TLS session");
        return;
    }
    SSL_set_connect_state(s.ssl);
    s.state = State::Handshake;
    // Called directly because the server stays silent until it has the ClientHello, and write
    // interest has just been dropped; no event would start the handshake.
    Handshake(index);
}

// Makes the ClientHello in memory and sends it: the server's answer is
// never read (over a socket the first handshake step could read it, when it
// comes quickly, and finish the handshake).
void Client::SendClientHello(Session& s)
{
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!s.ssl || !in || !out) {
        // Until SSL_set_bio the two buffers belong to this function; afterwards the SSL object
        // owns them and SSL_free in Close releases them.
        BIO_free(in);
        BIO_free(out);
        Fail(s, "no TLS session");
        return;
    }
    SSL_set_bio(s.ssl, in, out);
    SSL_set_connect_state(s.ssl);
    ERR_clear_error();
    int rc = SSL_do_handshake(s.ssl);
    char* hello = nullptr;
    long length = BIO_get_mem_data(out, &hello);
    // With an empty input buffer the handshake has to stop at WANT_READ, with the ClientHello
    // waiting in out; any other outcome is a failure.
    if (rc == 1 || SSL_get_error(s.ssl, rc) != SSL_ERROR_WANT_READ || length <= 0 ||
        write(s.fd, hello, static_cast<size_t>(length)) != length) {
        Fail(s, "ClientHello not sent");
        return;
    }
    Settle(s);
}

// The session has gone as far as it will; a quiet one is no longer read.
void Client::Settle(Session& s)
{
    s.state = State::Ready;
    s.readyNs = NowNs();
    if (m_options.quiet) {
        Unwatch(s);
        s.in.clear();
    }
}

void Client::Handshake(size_t index)
{
    Session& s = m_sessions[index];
    ERR_clear_error();
    int rc = SSL_do_handshake(s.ssl);
    if (rc == 1) {
        // Drops write interest that an earlier WANT_WRITE may have left on.
        Watch(index, false);
        Greet(s);
        return;
    }
    int error = SSL_get_error(s.ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        Watch(index, error == SSL_ERROR_WANT_WRITE);
        return;
    }
    Fail(s, "TLS handshake failed");
}

// The connection carries plaintext: the HSP request, or for a direct link
// the first command.
void Client::Greet(Session& s)
{
    // A direct link has no request or reply, so it goes straight to the first command.
    if (m_options.hsp.empty()) {
        Begin(s);
        return;
    }
    std::string body = "host;" + m_options.hsp;
    if (!m_options.keepHost) {
        body += ";disconnecthost;3";
    }
    if (!m_digest.empty()) {
        // Made before the body, since both the enciphered session ID and the check value depend on
        // it. StartCipher later expects a server nonce of the same 16 bytes.
        s.nonce.resize(16);
        RAND_bytes(reinterpret_cast<unsigned char*>(s.nonce.data()), static_cast<int>(s.nonce.size()));
    }
    if (!s.sessionId.empty()) {
        body += ";sessionid;" +
                (m_digest.empty() ? s.sessionId : Hex(FieldCipher("sessionid", m_digest, s.nonce, Unhex(s.sessionId))));
    }
    if (!m_digest.empty()) {
        // The hash shows knowledge of the password's digest without sending it.
        body += ";encryption;1;nonce;" + Hex(s.nonce) + ";encryptioncheck;" + Hex(Sha1({kC1, s.nonce, m_digest, kC2}));
    }
    std::string frame = HspFrame(body);
    if (Send(s, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        Fail(s, "request not sent");
        return;
    }
    if (m_options.stop == Stop::AfterRequest) {
        Settle(s);
        return;
    }
    s.state = State::Reply;
}

void Client::TakeReply(Session& s)
{
    // The head is ten bytes, with six decimal digits from offset 4 giving the length behind it:
    // "000120" means 130 bytes in all. A partial reply stays in s.in until Step appends more.
    if (s.in.size() < 10) {
        return;
    }
    size_t length = std::strtoul(s.in.substr(4, 6).c_str(), nullptr, 10) + 10;
    if (s.in.size() < length) {
        return;
    }
    std::string reply = s.in.substr(0, length);
    s.in.erase(0, length);
    s.replyNs = NowNs();
    if (ReplyField(reply, "status") != "1") {
        std::fprintf(stderr, "HSP reply refused: %s\n", reply.c_str());
        Fail(s, "request refused");
        return;
    }
    m_lastError = ReplyField(reply, "errorstatus");
    // Must be stored before StartCipher, which deciphers it in place; that in turn comes before
    // Begin, so the first command goes out enciphered.
    s.sessionId = ReplyField(reply, "sessionid");
    if (!m_digest.empty() && !StartCipher(s, reply)) {
        std::fprintf(stderr, "HSP reply does not start the link cipher: %s\n", reply.c_str());
        Fail(s, "link cipher not started");
        return;
    }
    Begin(s);
}

// Checks that the relay knows the password too, deciphers the session ID
// and keys both streams; bytes that came behind the reply are already
// ciphertext.
bool Client::StartCipher(Session& s, const std::string& reply)
{
    std::string server = Unhex(ReplyField(reply, "nonce"));
    // A server nonce equal to ours is refused, because a peer that merely echoed the request would
    // return a matching check without knowing the password.
    if (ReplyField(reply, "encryption") != "1" || server.size() != s.nonce.size() || server == s.nonce ||
        ReplyField(reply, "encryptioncheck") != Hex(Sha1({kC1, server, m_digest, kC2}))) {
        return false;
    }
    s.sessionId = Hex(FieldCipher("sessionid", m_digest, server, Unhex(s.sessionId)));
    // The nonces swap places between the two hashes, which gives each direction its own key, cut
    // to the first 8 bytes.
    s.sendCipher = std::make_unique<Rc4>(Sha1({s.nonce, m_digest, server}).substr(0, 8));
    s.receiveCipher = std::make_unique<Rc4>(Sha1({server, m_digest, s.nonce}).substr(0, 8));
    // These bytes were read before the cipher existed; running them through also moves the key
    // stream to where Recv continues.
    s.receiveCipher->Crypt(s.in.data(), s.in.size());
    return true;
}

void Client::Begin(Session& s)
{
    std::string out = m_first + (m_probe ? "." : "");
    // With no first command and no probe there is nothing to send, and the session settles at
    // once.
    if (!out.empty() && Send(s, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        Fail(s, "first bytes not sent");
        return;
    }
    if (m_probe) {
        // Step completes the probe when the first bytes come back.
        s.state = State::Probe;
    } else {
        Settle(s);
    }
}

}  // namespace loadclient
