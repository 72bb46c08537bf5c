#pragma once
#include <cstddef>

class CHttpRequest;
class CInetAddress;
class CWebServices;

// Who may use the web console over one connection: the address filters for
// its peer and the digest authentication of each request. A request's
// digest must prove the account with a nonce of this run that has not run
// out, for the request's own target, and uses up its (nc, cnonce) pair; a
// failure that only a fresh nonce would mend makes the next challenge say
// stale, so that the browser signs in again without asking.
class CWebAuthorizer {
public:
    // The peer is the connection's, which outlives the authorizer.
    CWebAuthorizer(CWebServices* services, const CInetAddress& peer);
    CWebAuthorizer(const CWebAuthorizer&) = delete;
    CWebAuthorizer& operator=(const CWebAuthorizer&) = delete;

    // A new request: no failure of an earlier one is remembered.
    void BeginRequest() { m_staleNonce = false; }
    // 1 when the peer's address passes the filters; a refusal is logged.
    int CheckAccess();
    // 1 when the request's authorization proves the account.
    int CheckAuthorization(const CHttpRequest& request);
    // The WWW-Authenticate header line of a 401 answer, with a fresh nonce;
    // false (logged) when no nonce can be made.
    bool Challenge(char* out, size_t size);

private:
    CWebServices* m_services;
    const CInetAddress& m_peer;
    // Why the last authorization failed: our nonce, but stale.
    bool m_staleNonce = false;
};
