#include "proxy/SshSessionHostAdapter.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>

#include "proxy/HostSelectionHandshake.h"
#include "proxy/HostService.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxySession.h"
#include "proxy/channels/CryptoLibrary.h"

namespace {

// The request's credentials are byte strings with their lengths, not
// always terminated: each becomes a text cut to the field.
void CopyCredential(char* field, size_t size, const unsigned char* bytes, int length)
{
    size_t count = bytes != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
    if (count >= size)
        count = size - 1;
    if (count != 0)
        memcpy(field, bytes, count);
    field[count] = '\0';
}

// The request of the session's handshake, while it has one: from the start
// of host selection until its reply is sent. The host link, and with it
// this adapter, is made inside the session's own step, before the reply.
const HspRequest* HandshakeRequest(const CProxySession* session)
{
    const CHostSelectionHandshake* handshake = session->GetHandshake();
    return handshake != nullptr ? &handshake->Request() : nullptr;
}

}  // namespace

CSshSessionHostAdapter::CSshSessionHostAdapter(IProxyHost* application, CProxySession* session)
    : m_application(application), m_session(session)
{
    snprintf(m_sessionName, sizeof m_sessionName, "%s", session->GetName());
    const HspRequest* request = HandshakeRequest(session);
    if (request == nullptr)
        return;
    CopyCredential(m_userName, sizeof m_userName, request->sshUserName, request->sshUserNameLength);
    CopyCredential(m_password, sizeof m_password, request->sshPassword, request->sshPasswordLength);
    snprintf(m_terminalType, sizeof m_terminalType, "%s", request->termType);
    m_rows = request->termRows;
    m_columns = request->termColumns;
    if (request->sshKeyLength > 0 && m_key.Assign(request->sshKey.Data(), static_cast<size_t>(request->sshKeyLength)))
        m_keyLength = static_cast<uint32_t>(request->sshKeyLength);
}

CSshSessionHostAdapter::~CSshSessionHostAdapter()
{
    WipeCredentials();
}

void CSshSessionHostAdapter::WipeCredentials()
{
    OPENSSL_cleanse(m_userName, sizeof m_userName);
    OPENSSL_cleanse(m_password, sizeof m_password);
    m_key.Release();
    m_keyLength = 0;
}

int CSshSessionHostAdapter::LogLevel() const
{
    return m_application->CurrentLogLevel();
}

void CSshSessionHostAdapter::Log(int level, const char* line)
{
    m_application->Log(level, "%s", line);
}

const unsigned char* CSshSessionHostAdapter::KeyBytes() const
{
    return m_keyLength > 0 ? m_key.Data() : nullptr;
}

uint32_t CSshSessionHostAdapter::KeyLength() const
{
    return m_keyLength;
}

bool CSshSessionHostAdapter::HasHostService() const
{
    return m_session->GetHostService() != nullptr;
}

bool CSshSessionHostAdapter::VerifyHostKey() const
{
    CHostService* hostService = m_session->GetHostService();
    return hostService != nullptr && hostService->GetSshVerify() != 0;
}

void CSshSessionHostAdapter::LockSavedKeys()
{
    m_application->LockSshKeys();
}

void CSshSessionHostAdapter::UnlockSavedKeys()
{
    m_application->UnlockSshKeys();
}

bool CSshSessionHostAdapter::ReadSavedKeyFingerprint(int slot, char* out, size_t size)
{
    if (size == 0)
        return false;
    out[0] = '\0';
    CHostService* hostService = m_session->GetHostService();
    const char* fingerprint = hostService != nullptr ? hostService->GetSavedKeyFingerprint(slot) : nullptr;
    if (fingerprint == nullptr || fingerprint[0] == '\0')
        return false;
    snprintf(out, size, "%s", fingerprint);
    return true;
}

// The caller holds the saved-keys lock; the file is rewritten from every
// host service's slots, which the application lists without holding its
// host-list lock at the same time.
bool CSshSessionHostAdapter::SaveKeyFingerprint(int slot, const char* fingerprint)
{
    CHostService* hostService = m_session->GetHostService();
    if (hostService == nullptr)
        return false;
    hostService->SetSavedKeyFingerprint(fingerprint, slot);
    return m_application->SaveSshKeys(true) >= 0;
}

OSSL_LIB_CTX* CSshSessionHostAdapter::CryptoLibrary() const
{
    return CryptoLibraryContext();
}

bool CSshSessionHostAdapter::ApplicationStopping() const
{
    return m_application->IsStopRequested() || m_application->IsShuttingDown();
}

void CSshSessionHostAdapter::QueueSessionState(int state)
{
    m_session->QueueState(state);
}

void CSshSessionHostAdapter::ForceHostDisconnect()
{
    m_session->ForceHostDisconnect();
}

void CSshSessionHostAdapter::QueueSessionStep()
{
    if (!m_stepQueued.exchange(true, std::memory_order_acq_rel))
        m_session->QueueKick();
}
