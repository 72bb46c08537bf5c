#include "web/WebAuthorizer.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "runtime/InetAddress.h"
#include "runtime/LogLevel.h"
#include "runtime/MD5.h"
#include "web/DigestAuth.h"
#include "web/HttpRequest.h"
#include "web/NonceTable.h"
#include "web/WebClock.h"
#include "web/WebServices.h"

namespace {

// Compares two digests without regard to case, in time that does not
// depend on where they differ.
bool SameDigest(const char* a, const char* b)
{
    size_t length = strlen(a);
    if (length != strlen(b))
        return false;
    unsigned difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned>(tolower(static_cast<unsigned char>(a[i])) ^
                                            tolower(static_cast<unsigned char>(b[i])));
    return difference == 0;
}

}  // namespace

CWebAuthorizer::CWebAuthorizer(CWebServices* services, const CInetAddress& peer) : m_services(services), m_peer(peer)
{
}

int CWebAuthorizer::CheckAccess()
{
    if (m_services->IsAddressAllowed(m_peer))
        return 1;
    m_services->Log(LOG_ERROR, "HTTP session for %s terminated due to access control restriction", m_peer.GetText());
    return 0;
}

int CWebAuthorizer::CheckAuthorization(const CHttpRequest& request)
{
    const DigestParams& digest = request.GetDigest();
    if (!request.HasAuthorization() || !digest.username)
        return 0;
    char user[CWebServices::kAccountTextSize];
    char ha1[MD5::kHexDigestSize];
    char opaque[MD5::kHexDigestSize];
    m_services->GetDigestAccount(user, ha1, opaque);
    if (strcmp(digest.username, user) != 0)
        return 0;
    if (!digest.realm || strcmp(digest.realm, CWebServices::kRealm) != 0)
        return 0;
    if (!digest.nonce || !digest.uri || !digest.response)
        return 0;
    bool withQop = digest.qop && digest.qop[0];
    if (withQop && (!digest.nc || !digest.nc[0] || !digest.cnonce || !digest.cnonce[0]))
        return 0;
    char expected[MD5::kHexDigestSize];
    DigestCalcResponse(ha1, digest.nonce, withQop ? digest.nc : "", withQop ? digest.cnonce : "",
                       withQop ? "auth" : "", CHttpRequest::MethodName(request.GetMethod()), digest.uri, expected);
    // A browser that comes back after a restart of the web server answers
    // with a nonce and opaque value of the earlier run: when its digest
    // proves the account, the answer is stale, so that it retries with the
    // fresh nonce instead of asking the operator to sign in again.
    bool digestRight = strcmp(digest.uri, request.GetTarget()) == 0 && SameDigest(expected, digest.response);
    if (digest.opaque && strcmp(digest.opaque, opaque) != 0) {
        m_staleNonce = digestRight;
        return 0;
    }
    CNonceTable& nonces = m_services->Nonces();
    CNonceTable::Check check = nonces.Look(digest.nonce, WebClockNow());
    if (check != CNonceTable::Check::Valid) {
        m_staleNonce = check == CNonceTable::Check::Stale || (check == CNonceTable::Check::Unknown && digestRight);
        return 0;
    }
    if (strcmp(digest.uri, request.GetTarget()) != 0)
        return 0;
    if (!SameDigest(expected, digest.response)) {
        m_services->Log(LOG_ERROR, "Authentication failed %s", m_peer.GetText());
        return 0;
    }
    // Only a request whose digest is right uses up its (nc, cnonce) pair.
    check = nonces.Consume(digest.nonce, withQop ? digest.nc : "", withQop ? digest.cnonce : "", WebClockNow());
    if (check == CNonceTable::Check::Replayed) {
        m_services->Log(LOG_ERROR, "Authentication replay refused %s", m_peer.GetText());
        return 0;
    }
    if (check != CNonceTable::Check::Valid) {
        m_staleNonce = check == CNonceTable::Check::Stale;
        return 0;
    }
    return 1;
}

bool CWebAuthorizer::Challenge(char* out, size_t size)
{
    char nonce[CNonceTable::kNonceSize];
    if (!m_services->Nonces().Issue(nonce, WebClockNow())) {
        m_services->Log(LOG_ERROR, "HTTP service could not make a nonce for %s", m_peer.GetText());
        return false;
    }
    char user[CWebServices::kAccountTextSize];
    char ha1[MD5::kHexDigestSize];
    char opaque[MD5::kHexDigestSize];
    m_services->GetDigestAccount(user, ha1, opaque);
    snprintf(out, size, "WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\"%s",
             CWebServices::kRealm, nonce, opaque, m_staleNonce ? ", stale=TRUE" : "");
    return true;
}
