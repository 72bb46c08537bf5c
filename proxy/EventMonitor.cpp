/*
 * Threads wait on one completion port and turn its packets into work for proxy sessions. Each
 * round takes its wait time from the earliest timer, fires the timers that are due, then sorts the
 * packet by key and byte count into stop, timer wake, marker, finished or failed I/O. A session is
 * reached through its pointer and number: UseSession must accept the pair before the session is
 * touched, and ReleaseUse ends that use. The timer heap and m_wakeAtMs are shared under
 * m_timerLock, while the link table is worked on under its own lock.
 */
#include "proxy/EventMonitor.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <thread>

#include "platform/IoPort.h"
#include "platform/LocalTime.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyMessage.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLink.h"
#include "runtime/LogLevel.h"
#include "runtime/Thread.h"

namespace {

// The number rides in the pointer field of a packet as a plain value, so the result must not be
// dereferenced. Widening 32 bits to uintptr_t and narrowing again in NumberFromOverlapped gives
// the same number back.
void* NumberAsOverlapped(uint32_t number)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(number));
}

uint32_t NumberFromOverlapped(void* overlapped)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(overlapped));
}

constexpr int kMinThreads = 2;
constexpr int kMaxThreads = 4;

}  // namespace

// One thread of the monitor; stopping it posts one stop event, which ends
// exactly one thread.
class CEventMonitor::Waiter : public CThread {
public:
    Waiter(CEventMonitor* monitor, int index) : m_monitor(monitor), m_index(index) {}
    ~Waiter() override = default;
    void Run() override { m_monitor->RunWaiter(m_index); }
    // HandlePacket takes a good packet with key 0 as the stop event. Whichever thread receives it
    // ends, which need not be the thread of this object.
    void Stop() override
    {
        if (m_monitor->m_port)
            m_monitor->m_port->Post(0, 0, nullptr);
    }

private:
    CEventMonitor* m_monitor;
    int m_index;
};

int CEventMonitor::DefaultThreadCount(int proxyServices)
{
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into two
    // threads.
    int processors = static_cast<int>(std::thread::hardware_concurrency());
    int perMonitor = std::clamp(processors, kMinThreads, kMaxThreads);
    // With 8 processors perMonitor is 4. One service gets min(2048, 4) = 4 threads, 1000 services
    // get 2048 / 1000 = 2 each, and 3000 services give 0, which the lower bound raises to 1.
    return std::clamp(kThreadBudget / std::max(proxyServices, 1), 1, perMonitor);
}

// m_fence is sized from m_threadCount, which works because the header declares m_threadCount
// first. The port is allocated without throwing, so m_port may be null and its users here test it.
CEventMonitor::CEventMonitor(CProxyService* proxyService, IProxyHost* application, int threadCount)
    : m_application(application),
      m_proxyService(proxyService),
      m_port(new (std::nothrow) IoPort),
      m_threadCount(std::max(threadCount, 1)),
      m_fence(m_threadCount),
      m_nextDueMs(INT64_MAX)
{
}

CEventMonitor::~CEventMonitor()
{
    StopAndJoin();
    m_application->Log(LOG_VERBOSE, "Event Monitor instance destroyed");
}

bool CEventMonitor::IsPortOpen() const
{
    return m_port && m_port->IsOpen();
}

// A failure part way keeps the threads already running, so the monitor may work with fewer than
// m_threadCount. Stopping does not empty m_waiters, so a second Start returns false even after a
// stop.
bool CEventMonitor::Start()
{
    if (!m_port || !m_waiters.empty())
        return false;
    for (int i = 0; i < m_threadCount; ++i) {
        std::unique_ptr<Waiter> waiter(new (std::nothrow) Waiter(this, i));
        if (!waiter || !waiter->Start(""))
            break;
        m_waiters.push_back(std::move(waiter));
    }
    return !m_waiters.empty();
}

void CEventMonitor::Stop()
{
    for (const std::unique_ptr<Waiter>& waiter : m_waiters)
        waiter->Stop();
}

void CEventMonitor::StopAndJoin()
{
    for (const std::unique_ptr<Waiter>& waiter : m_waiters)
        waiter->StopAndJoin();
}

void CEventMonitor::RegisterLink(CSessionLink* link)
{
    // The link enters the table before its socket joins the port. In the other order a completion
    // could arrive at once, find no link under its key and be ignored.
    m_links.Insert(link, link->GetId());
    if (m_port)
        link->AssociatePort(m_port);
    if (m_application->CurrentLogLevel() >= LOG_DEBUG)
        m_application->Log(LOG_DEBUG, "%s: Registered %s link %s for I/O completion", link->GetSession()->GetName(),
                           link->GetName(), link->GetPeerAddressText());
}

void CEventMonitor::UnregisterLink(CSessionLink* link)
{
    m_links.Remove(link, link->GetId());
}

CSessionLink* CEventMonitor::FindLink(uintptr_t key)
{
    return m_links.Find(key);
}

// The marker goes in as the byte count and the session address as the key; HandleMarker reads them
// back from the same fields.
void CEventMonitor::PostEvent(CProxySession* session, uint32_t marker)
{
    if (m_port)
        m_port->Post(marker, reinterpret_cast<uintptr_t>(session), NumberAsOverlapped(session->GetNumber()));
}

void CEventMonitor::ScheduleKick(CProxySession* session, int64_t dueMs)
{
    bool wake;
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        m_timers.push(Timer{dueMs, session, session->GetNumber()});
        // The copy of the earliest due time must follow every change of the heap, because
        // FireDueTimers decides by it alone whether to take the lock.
        m_nextDueMs.store(m_timers.top().dueMs, std::memory_order_relaxed);
        // A packet is posted only if no timed wait is noted or this timer is due before it. If a
        // thread is to wake at 5000, a timer for 3000 posts and lowers the mark to 3000; one for
        // 4000 after that posts nothing, as the thread woken for 3000 works out its next wait
        // anew.
        wake = m_wakeAtMs < 0 || dueMs < m_wakeAtMs;
        if (wake)
            m_wakeAtMs = dueMs;
    }
    // The packet carries no work. It makes a thread leave its wait, and the loop then calls
    // WaitTimeout again with the new timer in the heap.
    if (wake && m_port)
        m_port->Post(kTimerWakeMarker, kTimerWakeKey, nullptr);
}

size_t CEventMonitor::PendingTimers()
{
    std::lock_guard<std::mutex> guard(m_timerLock);
    return m_timers.size();
}

int CEventMonitor::WaitTimeout()
{
    std::lock_guard<std::mutex> guard(m_timerLock);
    if (m_timers.empty()) {
        // -1 says that no thread has a timed wait, so the next ScheduleKick posts a wake whatever
        // its due time.
        m_wakeAtMs = -1;
        return IoPort::kInfinite;
    }
    m_wakeAtMs = m_timers.top().dueMs;
    int64_t left = m_wakeAtMs - MonotonicMilliseconds();
    // An overdue timer gives 0, a poll without waiting. Longer waits are cut to 3600000 ms, one
    // hour, which also keeps the value within int; a thread that wakes early finds nothing due and
    // waits again.
    return left <= 0 ? 0 : static_cast<int>(left < 3600000 ? left : 3600000);
}

void CEventMonitor::FireDueTimers()
{
    int64_t now = MonotonicMilliseconds();
    // The usual case after a packet is that nothing is due, and this check spares the lock. A
    // slightly old value does no lasting harm, since the heap is read again under the lock.
    if (now < m_nextDueMs.load(std::memory_order_relaxed))
        return;
    // Due timers are moved out under the lock and fired after it is released, so a session that
    // schedules another kick from QueueKick does not meet a lock this thread already holds. As
    // each timer is popped once, two threads cannot fire the same one.
    std::vector<Timer> due;
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        while (!m_timers.empty() && m_timers.top().dueMs <= now) {
            due.push_back(m_timers.top());
            m_timers.pop();
        }
        m_nextDueMs.store(m_timers.empty() ? INT64_MAX : m_timers.top().dueMs, std::memory_order_relaxed);
    }
    // A use taken under the table lock: a timer of a session already gone
    // is dropped without touching it.
    for (const Timer& timer : due) {
        if (!m_proxyService->UseSession(timer.session, timer.number))
            continue;
        timer.session->QueueKick();
        timer.session->ReleaseUse();
    }
}

void CEventMonitor::RunWaiter(int index)
{
    if (index == 0)
        m_application->Log(LOG_DEBUG, "%s: Event monitor started", m_proxyService->GetLabel());
    if (!m_port)
        return;
    for (;;) {
        IoPortPacket packet;
        // The fence slot of this thread is handed to the wait itself, so the packet is on record
        // when the wait returns it. HandleMarker in other threads relies on these records.
        bool got = m_port->Wait(WaitTimeout(), &packet, m_fence.Record(index));
        // Timers are looked at after packets as well as after timeouts; otherwise a port that is
        // constantly busy would hold kicks back.
        FireDueTimers();
        if (got) {
            bool goOn = HandlePacket(packet, index);
            // Done comes before the stop result is acted on, so a thread that ends does not leave
            // its last packet marked as being handled, which would hold up a marker in another
            // thread.
            m_fence.Done(index);
            if (!goOn)
                return;
            continue;
        }
        if (packet.error == IoPort::kWaitTimeout)
            continue;
        if (m_application->CurrentLogLevel() >= LOG_ERROR)
            m_application->Log(LOG_ERROR,
                               "Had an I/O completion error. key: 0x%p, ret: %d, bytes: %d, olap: 0x%p, lastErr: %d",
                               reinterpret_cast<void*>(packet.key), 0, static_cast<int>(packet.bytes),
                               packet.overlapped, packet.error);
        // A port that cannot be waited on any more would spin here.
        if (packet.error == IoPort::kInvalidHandle)
            return;
    }
}

bool CEventMonitor::HandlePacket(const IoPortPacket& packet, int index)
{
    if (packet.ok) {
        // This test comes first because key 0 means stop whatever the byte count says.
        if (packet.key == 0) {
            if (index == 0)
                m_application->Log(LOG_DEBUG, "%s: Event monitor terminated", m_proxyService->GetLabel());
            return false;
        }
        if (packet.bytes == kTimerWakeMarker && packet.key == kTimerWakeKey)
            return true;
        bool marker = packet.bytes == kRequeueFlushMarker || packet.bytes == kEventQueueFlushMarker;
        // The byte count alone does not make a marker: a read could in principle deliver 0x1111111
        // bytes. With key 5 such a packet belongs to a link, and only a key above kMaxLinkKey is
        // taken as a session address.
        if (marker && packet.key > kMaxLinkKey)
            HandleMarker(packet, index);
        else
            HandleReadCompletion(packet);
        return true;
    }
    // A failed packet with key 0 is no stop event. It is logged and the thread goes on, since
    // ending here would lose a waiter.
    if (packet.key == 0) {
        m_application->Log(LOG_ERROR, "I/O completion error. key: %d, ret: %d, bytes: %d, olap: 0x%p, lastErr: %d", 0,
                           0, static_cast<int>(packet.bytes), packet.overlapped, packet.error);
        return true;
    }
    HandleFailedRead(packet);
    return true;
}

void CEventMonitor::HandleMarker(const IoPortPacket& packet, int index)
{
    // Another thread may still handle a completion that came out of the
    // port before this marker; the marker counts only behind it.
    m_fence.AwaitEarlier(packet.sequence, index);
    auto* session = reinterpret_cast<CProxySession*>(packet.key);
    uint32_t number = NumberFromOverlapped(packet.overlapped);
    // A use taken under the table lock keeps the session alive while it is
    // named and queued; a session already gone is never touched.
    if (!m_proxyService->UseSession(session, number))
        return;
    if (packet.bytes == kRequeueFlushMarker) {
        if (m_application->CurrentLogLevel() >= LOG_VERBOSE)
            m_application->Log(LOG_DEBUG, "%s: Requeue flush call", session->CopyName().c_str());
        session->QueueState(PSS_FLUSH_AGAIN);
    } else {
        if (m_application->CurrentLogLevel() >= LOG_DEBUG)
            m_application->Log(LOG_DEBUG, "%s: Session requests event queue flush", session->CopyName().c_str());
        session->QueueState(PSS_END_FLUSH);
    }
    session->ReleaseUse();
}

void CEventMonitor::HandleReadCompletion(const IoPortPacket& packet)
{
    CProxySession* session = nullptr;
    uint32_t number = 0;
    bool matched = false;
    CProxyMessage* message = CProxyMessage::FromOverlapped(packet.overlapped);
    // The completion is applied under the table lock: the link cannot be
    // unregistered and deleted meanwhile.
    m_links.WithLink(packet.key, [&](CSessionLink* link) {
        session = link->GetSession();
        number = session->GetNumber();
        if (message && link->GetReadMessage() == message) {
            // The bytes are counted before the arrival is published: a
            // dispatch that sees the arrival sees the bytes.
            link->AddReadBytes(static_cast<int>(packet.bytes));
            link->NoteReadStamp(packet.eventStamp);
            link->SetCompleted();
            // matched stays false when the packet belongs to neither current message of the link.
            // Such a packet changes no link state and starts no dispatch.
            matched = true;
        } else if (message && link->GetWriteMessage() == message) {
            link->SetWriteReady();
            matched = true;
        }
    });
    if (!session || !m_proxyService->UseSession(session, number)) {
        if (m_application->CurrentLogLevel() >= LOG_DEBUG)
            m_application->Log(LOG_DEBUG, "Ignoring status for deleted session 0x%p", static_cast<void*>(session));
        return;
    }
    if (matched) {
        // A plain relay step runs here at once; anything that may wait goes
        // to the pool.
        if (!session->TryRelayInline())
            session->QueueIo();
    } else if (m_application->CurrentLogLevel() >= LOG_DEBUG) {
        m_application->Log(LOG_DEBUG, "%s: Ignoring status for unknown input msg: 0x%p", session->CopyName().c_str(),
                           static_cast<void*>(message));
    }
    session->ReleaseUse();
}

void CEventMonitor::LogFailedCompletion(IProxyHost* application, const IoPortPacket& packet)
{
    if (application->CurrentLogLevel() >= LOG_VERBOSE)
        application->Log(LOG_VERBOSE, "I/O completion error. key: 0x%p, ret: %d, bytes: %d, olap: 0x%p, lastErr: %d",
                         reinterpret_cast<void*>(packet.key), 0, static_cast<int>(packet.bytes), packet.overlapped,
                         packet.error);
}

void CEventMonitor::LogLinkReadFailure(IProxyHost* application, const IoPortPacket& packet, CProxySession* live,
                                       const char* linkName, const char* peerText, const void* link,
                                       const void* session)
{
    if (live) {
        if (packet.error == IoPort::kConnectionClosed)
            application->Log(LOG_ERROR, "%s: I/O completion error on %s %s: Connection aborted", live->CopyName().c_str(),
                             linkName, peerText);
        else
            application->Log(LOG_ERROR, "%s: I/O completion error on %s %s (%d)", live->CopyName().c_str(), linkName, peerText,
                             packet.error);
        return;
    }
    // For a session that is gone or aborted a closed connection is an ordinary end and appears at
    // debug level only; other errors still give a warning.
    if (packet.error != IoPort::kConnectionClosed)
        application->Log(LOG_WARNING,
                         "Ignoring I/O completion error. key: 0x%p, ret: %d, bytes: %d, olap: 0x%p, lastErr: %d",
                         reinterpret_cast<void*>(packet.key), 0, static_cast<int>(packet.bytes), packet.overlapped,
                         packet.error);
    else if (application->CurrentLogLevel() >= LOG_DEBUG)
        application->Log(LOG_DEBUG,
                         "Ignoring I/O completion status due to connection closure. key: 0x%p link: 0x%p, sess: 0x%p",
                         reinterpret_cast<void*>(packet.key), link, session);
}

void CEventMonitor::HandleFailedRead(const IoPortPacket& packet)
{
    LogFailedCompletion(m_application, packet);
    CSessionLink* found = nullptr;
    CProxySession* session = nullptr;
    uint32_t number = 0;
    // The texts are copied under the table lock because the link may be deleted as soon as it is
    // released. After that, found serves only as an address to print.
    char linkName[CSessionLink::kNameSize] = {};
    char peerText[CInetAddress::kTextSize] = {};
    CProxyMessage* message = CProxyMessage::FromOverlapped(packet.overlapped);
    m_links.WithLink(packet.key, [&](CSessionLink* link) {
        // A packet that names a message other than the link's read message leaves the link
        // unmarked and session null, so it ends in the ignored line below. A packet without a
        // message is charged to the link.
        if (message && link->GetReadMessage() != message)
            return;
        found = link;
        session = link->GetSession();
        number = session->GetNumber();
        snprintf(linkName, sizeof linkName, "%s", link->GetName());
        snprintf(peerText, sizeof peerText, "%s", link->GetPeerAddressText());
        link->SetFailed();
    });
    bool live = session && m_proxyService->UseSession(session, number);
    if (live && !session->IsAborted()) {
        LogLinkReadFailure(m_application, packet, session, linkName, peerText, found, session);
        // The failure is already noted on the link by SetFailed; the queued dispatch lets the
        // session discover it in its own step.
        session->QueueIo();
        session->ReleaseUse();
        return;
    }
    // An aborted session is not queued again. Its use can end before the logging, which prints the
    // pointer without following it.
    if (live)
        session->ReleaseUse();
    LogLinkReadFailure(m_application, packet, nullptr, linkName, peerText, found, session);
}
