/*
 * Accepts a proxy service's clients on one listening thread and opens connections to hosts for its
 * sessions. The constructor resolves the listen address, and Run binds it, publishes the outcome
 * in m_listenState and then accepts until the stop flag is set. An accepted socket passes through
 * Accepted into a new session, which is registered with the service and started on this same
 * thread. Host connections are made in two steps: StartHostConnect begins the try and returns a
 * link, and CompleteHostConnect finishes that link once it is connected.
 */
#include "proxy/TcpServices.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/IoPort.h"
#include "platform/Sleep.h"
#include "platform/SocketErrors.h"
#include "proxy/HostService.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyMessage.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLink.h"
#include "runtime/LogLevel.h"
#include "runtime/TcpSocket.h"
#include "runtime/WsaErrorText.h"

CTcpServices::CTcpServices(CProxyService* proxyService, IProxyHost* application, int port, const char* address)
    : m_application(application), m_proxyService(proxyService)
{
    // Null counts as empty, and text beyond 127 characters is cut to fit the buffer with its
    // terminator.
    snprintf(m_addressText, sizeof m_addressText, "%s", address ? address : "");
    if (m_addressText[0] == '\0')
        GetLocalHostName(m_addressText, sizeof m_addressText);
    // A name that does not resolve is not fatal here: the address is cleared, and Run checks it
    // before it tries to listen.
    if (!m_listenAddress.Parse(m_addressText, 0)) {
        m_application->Log(LOG_ERROR, "%s: Unable to resolve host name '%s'", proxyService->GetLabel(), m_addressText);
        m_listenAddress.Clear();
    }
    m_listenAddress.SetPort(port);
}

CTcpServices::~CTcpServices()
{
    // The thread must be joined while this object is still whole, because Run uses its address,
    // flags and log pointer.
    StopAndJoin();
    m_application->Log(LOG_VERBOSE, "TCP services shut down");
}

void CTcpServices::Stop()
{
    m_stop.store(true, std::memory_order_release);
}

void CTcpServices::Run()
{
    if (!m_listenAddress.IsSet()) {
        m_listenState.store(-1, std::memory_order_release);
        Stop();
        return;
    }
    CSocket listener;
    if (listener.CreateListener(m_listenAddress, kBacklog) != 0) {
        // Taken before the log call, which could overwrite the thread's last error.
        int error = LastSocketError();
        m_application->Log(LOG_ERROR, "%s: TCP service initialization for address %s failed: %s",
                           m_proxyService->GetLabel(), m_listenAddress.GetText(), WsaErrorText(error));
        m_listenState.store(-1, std::memory_order_release);
        Stop();
        return;
    }
    m_listenState.store(1, std::memory_order_release);
    m_application->Log(LOG_INFO, "%s: TCP service started for %s", m_proxyService->GetLabel(),
                       m_listenAddress.GetText());
    while (!IsStopping()) {
        // Waits at most one second, so the stop flag is tested regularly even when no client
        // comes. A timeout and a failed wait both go back to that test.
        if (listener.SelectRead(1, 0) != 1)
            continue;
        std::unique_ptr<CTcpSocket> socket = listener.Accept();
        if (!socket) {
            PauseAfterAcceptFailure(errno);
            continue;
        }
        // The first accept that succeeds ends the pause, so a shortage gives one error line and
        // one recovery line however many tries failed between them.
        if (m_acceptPaused) {
            m_acceptPaused = false;
            m_application->Log(LOG_WARNING, "%s: Descriptors available again; accepting new clients",
                               m_proxyService->GetLabel());
        }
        Accepted(std::move(socket));
    }
}

bool CTcpServices::PauseAfterAcceptFailure(int error)
{
    // Other failures, such as ECONNABORTED from a client that left early, concern a single
    // connection, so the loop goes on without a pause.
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
        return false;
    if (!m_acceptPaused) {
        m_acceptPaused = true;
        int code = SocketErrorFromErrno(error);
        m_application->Log(LOG_ERROR, "%s: Unable to accept new clients: %s (%d). Waiting for free descriptors",
                           m_proxyService->GetLabel(), WsaErrorText(code), code);
    }
    // The waiting connection keeps the listener readable: a pause instead
    // of an accept that fails again at once.
    SleepMilliseconds(kAcceptBackOffMs);
    return true;
}

void CTcpServices::Accepted(std::unique_ptr<CTcpSocket> socket)
{
    socket->SetNoDelay();
    // Set before any byte is queued: the kernel then keeps the size instead
    // of growing it for a peer that does not read.
    int sendBuffer = m_proxyService->GetSendBufferSize();
    // Zero or less leaves the size to the system.
    if (sendBuffer > 0)
        socket->SetSendBufferSize(sendBuffer);
    CInetAddress peer;
    socket->GetPeerAddress(&peer);
    if (m_proxyService->IsSuspended()) {
        m_application->Log(LOG_WARNING, "Ignoring connection request for suspended service '%s'",
                           m_proxyService->GetLabel());
        // Returning destroys the socket object, which this function owns; no session has been made
        // yet.
        return;
    }
    auto* session = new (std::nothrow) CProxySession(m_proxyService, m_application, this);
    if (!session)
        return;
    // The link takes over the socket, and the session is registered with the service before its
    // first state runs.
    session->CreateClientLink(std::move(socket), peer);
    m_proxyService->AddSession(session);
    // The first state only arms the read of the request: no hand-off.
    session->StartInline(PSS_CONFIGURE);
}

std::unique_ptr<CSessionLink> CTcpServices::StartHostConnect(CProxySession* session, const CInetAddress& address,
                                                             CProxyMessage* readMessage, CProxyMessage* writeMessage,
                                                             int* error)
{
    *error = 0;
    CHostService* hostService = session->GetHostService();
    auto socket = std::unique_ptr<CTcpSocket>(new (std::nothrow) CTcpSocket);
    // *error stays 0 on this path, which tells the caller that another address would not help.
    if (!socket || socket->Create(1) != 0) {
        int code = LastSocketError();
        m_application->Log(LOG_ERROR, "%s: Socket open failed for %s with error %s (%d)", session->GetName(),
                           address.GetText(), WsaErrorText(code), code);
        return nullptr;
    }
    bool connecting = false;
    if (socket->StartConnect(address) != 0) {
        int code = LastSocketError();
        // These two codes are the normal answer of a non-blocking connect that is under way. Any
        // other code, such as a refused connection, goes to the caller in *error with a null link.
        if (code != kWsaInProgress && code != kWsaWouldBlock) {
            *error = code;
            return nullptr;
        }
        connecting = true;
    }
    // The link owns the socket from here on. A session without a host service gets an empty label
    // and a link that is not SSH.
    std::unique_ptr<CSessionLink> link =
        CSessionLink::Create(session, std::move(socket), readMessage, writeMessage,
                             hostService ? hostService->GetLabel() : "", true, hostService && hostService->IsSsh(),
                             false);
    if (!link) {
        m_application->Log(LOG_ERROR, "%s: Host link creation failed.", session->GetName());
        return nullptr;
    }
    link->SetPeerAddress(address);
    link->SetConnecting(connecting);
    return link;
}

// To be called once the connect has succeeded, since the local address is settled only then. The
// connecting mark is cleared last, after the options and address are in place.
void CTcpServices::CompleteHostConnect(CSessionLink* link, int bufferSize)
{
    CTcpSocket* socket = link->GetTcpSocket();
    socket->SetNoDelay();
    socket->RaiseSendBufferSize(bufferSize);
    CInetAddress local;
    socket->GetLocalAddress(&local);
    link->SetLocalAddress(local);
    link->SetConnecting(false);
}
