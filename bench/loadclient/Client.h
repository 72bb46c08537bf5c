#pragma once
#include <cstddef>
#include <cstdint>
#include <openssl/types.h>
#include <string>
#include <sys/epoll.h>
#include <sys/types.h>
#include <vector>

#include "Clock.h"
#include "Options.h"
#include "Session.h"

namespace loadclient {

// Sessions through one relay on one epoll set: connect, TLS handshake or the
// HSP request and reply (with the link cipher when the options name a
// password), then the first command towards the host.
class Client {
public:
    Client(const Options& options, SSL_CTX* tls);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::vector<Session>& Sessions() { return m_sessions; }
    const std::vector<Session>& Sessions() const { return m_sessions; }
    int Epoll() const { return m_epoll; }
    uint64_t Failures() const { return m_failures; }
    std::string LastError() const { return m_lastError; }
    const std::string& LastFailure() const { return m_lastFailure; }

    void SetFirst(const std::string& first, bool probe);

    // Opens count sessions, at most window at a time; each is ready once the
    // relay has answered (HSP) and the first command has been sent; with
    // probe the session is ready only after one byte has come back.
    bool Open(int count, const std::string& first, bool probe, double limitSeconds);

    // Steps the sessions' events until done() holds or the deadline passes.
    template <typename Done>
    bool Until(Done done, uint64_t deadlineNs)
    {
        std::vector<epoll_event> events(256);
        while (!done() && NowNs() < deadlineNs) {
            int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; ++i) {
                Step(events[i].data.u64, events[i].events);
            }
        }
        return done();
    }

    // The session's connection stays open but is no longer read.
    void Unwatch(Session& s);

    // Hands the session's plain connection to the caller, still open, so
    // that a new connection can take the session's place.
    int Release(Session& s);

    int Ready(size_t from = 0) const;

    // Begins a connection for the session at index; with an ID it asks the
    // relay to resume that session.
    void Start(size_t index, std::string resumeId);

    // Ends the connection; abort resets it (unread bytes lost, as when the
    // client is killed).
    void Close(Session& s, bool abort);

    // Ends the session as failed and keeps a line about it for the report.
    void Fail(Session& s, const char* reason);

    void Step(size_t index, uint32_t events);

    // Sends all n bytes or fails: a relay link never takes part of a small
    // write, and a part would split the link cipher's stream.
    ssize_t Send(Session& s, const char* data, size_t n);

    // Plaintext as read(2) reports it: a count, 0 at the end, -1 with errno
    // (EAGAIN when nothing is there yet).
    ssize_t Recv(Session& s, char* buf, size_t n);

private:
    void Watch(size_t index, bool writable);
    void Connected(size_t index, uint32_t events);
    void SendClientHello(Session& s);
    void Settle(Session& s);
    void Handshake(size_t index);
    void Greet(Session& s);
    void TakeReply(Session& s);
    bool StartCipher(Session& s, const std::string& reply);
    void Begin(Session& s);

    const Options& m_options;
    SSL_CTX* m_tls;
    int m_epoll;
    std::string m_digest;
    std::vector<Session> m_sessions;
    std::string m_first;
    bool m_probe = true;
    uint64_t m_failures = 0;
    std::string m_lastError;
    std::string m_lastFailure;
};

}  // namespace loadclient
