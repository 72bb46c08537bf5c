#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/HspRequest.h"

class CHostSelectionHandshake;
class CProxySession;
class CSessionLink;
class ISessionHandOver;

// The resumption of one proxy session: a returning client's hand-over from
// the session it connected on to the older session with the same session ID,
// its resumption there (the reconnect string to the host or the replay of
// the reconnect buffer to the client, then the client link's reads), and the
// coldstart clean-up of older sessions. It keeps what only these steps use:
// whether a client is being attached, how often a client came back, when
// the current client was attached, and the client's nonce, which a returning
// client must not use again.
//
// The session owns it by value and runs its steps under the session lock;
// the steps act on the session through its public face and its hand-over
// interface, and on the older session a returning client goes to through
// that session's own resumption. Its own state and the choices that need
// no session (the reconnect string's source, a reused nonce) work without one.
class CSessionResumption {
public:
    explicit CSessionResumption(CProxySession* session, ISessionHandOver* handOver = nullptr)
        : m_session(session), m_handOver(handOver)
    {
    }
    CSessionResumption(const CSessionResumption&) = delete;
    CSessionResumption& operator=(const CSessionResumption&) = delete;

    // Steps, each under the lock of the session that owns this object.
    // PSS_HS_RECONNECT on the session the returning client connected on:
    // hands the client over to the older session with its session ID, or
    // sets the state that refuses it or makes a new session.
    void ReconnectBySessionId();
    // PSS_HS_RECONNECT2 on the older session, after the reply went out:
    // sends the reconnect string to the host or replays the reconnect buffer
    // to the client, then arms the client's reads.
    void ResumeSession();
    // PSS_HS_COLDSTART: aborts the older sessions of this client.
    void DismantleForColdstart();

    // A client is being attached: from the client link's creation, or the
    // hand-over of a returning client, until the session's reply (or the
    // resumption) is done. Meanwhile only what the client link's channel
    // already holds goes to the client.
    bool IsAttaching() const { return m_attaching.load(); }
    void BeginAttach() { m_attaching.store(true); }
    void EndAttach() { m_attaching.store(false); }
    // Clients attached by hand-over to this session.
    int GetReconnections() const { return m_reconnections.load(); }
    // When the current client was attached; read and written under the
    // session's use-count lock.
    int64_t GetClientAttachTime() const { return m_clientAttachTime; }
    void SetClientAttachTime(int64_t now) { m_clientAttachTime = now; }
    // A handed-over client link is attached: one more reconnection, and
    // the attach is over.
    void NoteClientAttached();

    // The nonce of the client's request, kept for the session's life.
    void KeepClientNonce(const HspRequest& request);
    void ForgetClientNonce() { m_clientNonceLength = 0; }
    // The older session takes the returning client's nonce with its handshake.
    void TakeClientNonce(const CSessionResumption& from);
    // True when an encrypted request repeats the nonce kept here.
    bool ReusesClientNonce(const HspRequest& request) const;

    // The reconnect string that applies, and where it comes from: the
    // client's own ("client") before the host service's configured one
    // ("config", maybe none). Its length, 0 for none.
    static int ChooseReconnectString(const HspRequest* request, const unsigned char* configured,
                                     int configuredLength, const unsigned char** bytes, const char** source);

private:
    // Takes the older session's lock for a hand-over without ever waiting
    // for it against the lock order; false when it stayed busy.
    bool LockOlderSession(CProxySession* older);
    // The checks of a hand-over on the locked older session: the state of
    // this session when the client cannot be handed over, else 0.
    int RefuseHandOver(CProxySession* older);
    void HandOverClient(CProxySession* older);
    // The older session's side, run on its resumption under its lock:
    // whether it can take a client at all (not ending, not without its
    // host), and the taking of the client link, the handshake and what the
    // request says.
    bool CanTakeClient();
    void TakeClient(std::unique_ptr<CSessionLink> link, std::unique_ptr<CHostSelectionHandshake> handshake,
                    int hostReleaseCode, const CSessionResumption& from);
    void AttachClientLink(std::unique_ptr<CSessionLink> link);
    void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    bool LogLevelReaches(int level) const;
    // The reconnect string that applies to the session and its source.
    int GetReconnectString(const unsigned char** bytes, const char** source) const;
    void SendReconnectString(const unsigned char* bytes, int length, int okState, int failState);
    void SendReconnectBuffer(const unsigned char* bytes, int length, int okState, int failState);
    void ReplayReconnectBuffer();

    CProxySession* m_session;
    ISessionHandOver* m_handOver;
    std::atomic<bool> m_attaching{false};
    std::atomic<int> m_reconnections{0};
    int64_t m_clientAttachTime = 0;
    unsigned char m_clientNonce[HspRequest::kNonceCapacity] = {};
    int m_clientNonceLength = 0;
};
