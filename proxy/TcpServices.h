#pragma once
#include <atomic>
#include <memory>

#include "runtime/InetAddress.h"
#include "runtime/Thread.h"

class CApplication;
class CProxyMessage;
class CProxyService;
class CProxySession;
class CSessionLink;
class CTcpSocket;

// The TCP side of one proxy service: a thread that listens for clients and
// turns each accepted connection into a new session with a client link, and
// the operations that sessions use on links: connecting a host, writing a
// message out synchronously and arming the overlapped read of a link.
class CTcpServices : public CThread {
public:
    static constexpr int kAddressTextSize = 128;
    static constexpr int kBacklog = 1000;
    // Send buffers of the links are kept small; receive buffers keep the
    // system's self-tuning size: Linux opens a closed receive window only by
    // whole segments, and on loopback (64 KB segments) an 8 KB buffer would
    // stall every burst for the 200 ms persist timer.
    static constexpr int kClientSocketBufferSize = 8192;
    static constexpr int kWriteWaitMs = 1000;
    // The largest read buffer a streaming link grows to.
    static constexpr int kStreamingReadSize = 64 * 1024;

    // The thread is not started here. An empty address means the address
    // that the machine's host name resolves to.
    CTcpServices(CProxyService* proxyService, CApplication* application, int port, const char* address);
    ~CTcpServices() override;

    void Run() override;
    // Sets the stop flag and returns; the loop notices it within a second.
    void Stop() override;
    bool IsStopping() const { return m_stop.load(std::memory_order_acquire); }

    // Connects the host with a fresh socket for each try (each try bounded),
    // sleeping delayMs after every failed try; the new host link, or null.
    std::unique_ptr<CSessionLink> ConnectHost(CProxySession* session, const char* host, int port,
                                              CProxyMessage* readMessage, CProxyMessage* writeMessage, int tries,
                                              int delayMs, int bufferSize);
    // 1 when every byte of the message was written; the message is not changed.
    int WriteAll(CSessionLink* link, const CProxyMessage& message);
    // Writes what the link's socket takes now, never waiting: the count
    // written (fewer than the message holds when the socket is full), or -1
    // on an error, logged like WriteAll's. Only for links that send partially.
    int WriteAvailable(CSessionLink* link, const CProxyMessage& message);
    // Empties the read message and posts the link's overlapped read; 1 when
    // posted, 0 on failure.
    int StartRead(CSessionLink* link);

private:
    void Accepted(std::unique_ptr<CTcpSocket> socket);
    bool WaitUntilWritable(CSessionLink* link, CProxySession* session);
    void LogWrite(CSessionLink* link, int length);
    void LogSendFailure(CSessionLink* link, int result);

    CApplication* m_application;
    CProxyService* m_proxyService;
    char m_addressText[kAddressTextSize] = {};
    std::atomic<bool> m_stop{false};
    CInetAddress m_listenAddress;
};
