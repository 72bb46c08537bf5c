#pragma once
#include <atomic>
#include <memory>

#include "runtime/InetAddress.h"
#include "runtime/Thread.h"

class CProxyMessage;
class CProxyService;
class CProxySession;
class CSessionLink;
class CTcpSocket;
class IProxyHost;

// The TCP side of one proxy service: a thread that listens for clients and
// turns each accepted connection into a new session with a client link, and
// the start of a host connection with its host link. Links read and write
// themselves (CSessionLink).
class CTcpServices : public CThread {
public:
    static constexpr int kAddressTextSize = 128;
    static constexpr int kBacklog = 1000;
    // A client socket's send buffer is capped by the proxy service's
    // "sendbuffer" setting, so that a client that stops reading holds little
    // in the kernel; receive buffers keep the system's self-tuning size:
    // Linux opens a closed receive window only by whole segments, and on
    // loopback (64 KB segments) an 8 KB buffer would stall every burst for
    // the 200 ms persist timer.
    // The pause of the listener while no descriptor is free.
    static constexpr int kAcceptBackOffMs = 250;

    // The thread is not started here. An empty address means the address
    // that the machine's host name resolves to.
    CTcpServices(CProxyService* proxyService, IProxyHost* application, int port, const char* address);
    ~CTcpServices() override;

    void Run() override;
    // Sets the stop flag and returns; the loop notices it within a second.
    void Stop() override;
    bool IsStopping() const { return m_stop.load(std::memory_order_acquire); }
    // Whether the listener took its address: 0 while the thread has not
    // tried yet, 1 listening, -1 failed (logged).
    int GetListenState() const { return m_listenState.load(std::memory_order_acquire); }

    // Starts one connect try to the host with a fresh socket, never waiting.
    // The new host link when the try is under way (IsConnecting: the caller
    // registers it and asks for writability, then FinishConnect tells the
    // outcome) or connected at once; null when the try failed at once, with
    // the socket error number in *error (0 when nothing could be made and no
    // other try would help; logged).
    std::unique_ptr<CSessionLink> StartHostConnect(CProxySession* session, const CInetAddress& address,
                                                   CProxyMessage* readMessage, CProxyMessage* writeMessage,
                                                   int* error);
    // Gives a link whose connect finished its socket options and local address.
    void CompleteHostConnect(CSessionLink* link, int bufferSize);

private:
    void Accepted(std::unique_ptr<CTcpSocket> socket);
    // After a failed accept: at the descriptor limit (or out of memory) the
    // listener logs once and pauses instead of spinning on a socket that
    // stays readable; true when it paused.
    bool PauseAfterAcceptFailure(int error);

    IProxyHost* m_application;
    CProxyService* m_proxyService;
    char m_addressText[kAddressTextSize] = {};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_listenState{0};
    CInetAddress m_listenAddress;
    // Set while accepting is paused for lack of descriptors.
    bool m_acceptPaused = false;
};
