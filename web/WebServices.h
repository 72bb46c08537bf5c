#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/InetAddress.h"
#include "runtime/PoolJob.h"
#include "runtime/SpinLock.h"
#include "runtime/TaskAdapter.h"
#include "runtime/Thread.h"
#include "web/AccountFile.h"
#include "web/HtmlObjectLoader.h"
#include "web/NonceTable.h"

class CSocket;
class CThreadPool;
class CWebEventLoop;
class CWebRequestJob;
class CWebSession;
class IWebApplication;

// One address filter of the web account: an address with a CIDR mask (port 0).
struct AccessFilterNode {
    CInetAddress address;
    AccessFilterNode* next = nullptr;
    AccessFilterNode** prevNext = nullptr;
};

// The administration web server: one thread that accepts browser
// connections on "Web.addr" and waits for all of them (CWebEventLoop), and a
// fixed pool of "Web.requestpool" workers (4 by default) that are given only
// complete requests to check and answer. It owns what every connection shares: the page-object loader, the web
// account with its digest values, the issued nonces, the address filters and
// the stop flag that ends every loop of the web server.
class CWebServices : public CThread {
public:
    static constexpr int kHostSize = 64;
    static constexpr int kAccountTextSize = 128;
    static constexpr int kPathSize = 1024;
    static constexpr int kPatternSize = 128;
    static constexpr int kListenBacklog = 1000;
    // The realm of the digest challenge.
    static constexpr char kRealm[] = "Dorvalin Quillarch";
    // The version text of the "Server:" header.
    static constexpr char kServerVersion[] = "4.0.100";

    explicit CWebServices(IWebApplication* application);
    ~CWebServices() override;

    // Reads "Web.addr", loads the account, starts the request pool and the
    // listener thread: 1 when the listener thread was started, else 0 (the
    // system then runs without a web server; the reason is logged).
    int Start();
    void Run() override;
    // Sets the stop flag and returns at once.
    void Stop() override;
    int IsStopping() const { return m_stop.load(std::memory_order_acquire); }
    // The flag itself, for waits that poll it.
    const std::atomic<int>& StopFlag() const { return m_stop; }

    CHtmlObjectLoader* GetObjectLoader() { return &m_loader; }
    IWebApplication* GetApplication() const { return m_application; }

    // 1 when the filter list is empty or a filter's address and mask take the address.
    int IsAddressAllowed(const CInetAddress& address);
    // Queues the complete request of the connection for a worker; false
    // when no job could be made.
    bool QueueAnswer(CWebSession* session, uint64_t id);
    // The pool callback: answers the job's request, then gives the
    // connection back to the event loop.
    int ProcessRequestJob(CWebRequestJob* job);

    // The account, read and written under the lock. Loads it from
    // "Web.pass" or the account file it names (Start calls it); 1, or 0 when
    // the web server must not start.
    int LoadAccountInfo();
    // Writes the account to its file: 1 when written, 0 when it came straight
    // from "Web.pass" or the write failed.
    int SaveAccountFile();
    CAccountFile& AccountFile() { return m_accountFile; }
    // Sets user, password and pass phrase (null keeps a value) and recomputes HA1.
    void SetAccount(const char* user, const char* password, const char* passPhrase);
    // HA1 := MD5 of user ":" realm ":" password.
    void ComputeHA1();
    // Copies of the account values into buffers of kAccountTextSize (user)
    // and 33 characters (HA1, opaque), taken together under the lock.
    void GetDigestAccount(char* user, char* ha1, char* opaque);
    // Makes a fresh opaque value from 16 random bytes; 0 when none could be had.
    int MakeOpaque();
    void ClearAccessFilters();
    // Appends a filter; 0 when the text is no address or mask, or memory ran out.
    int AddAccessFilter(const char* cidrText);
    int CountAccessFilters();

    // The account page and the wizard's account (web/AccountExchange.h).
    // The account enciphered with the pass phrase, in hexadecimal: the
    // variable "http-configdata". The password is never part of it.
    std::string GetConfigData();
    // Applies a browser's update text: 1 changed and saved to the account
    // file, 2 changed in memory only, 0 refused (why tells the page; nothing
    // of the account changed).
    int UpdateAccount(const char* hex, std::string& why);
    // Writes the text's lines as the account file (the wizard's account,
    // taking effect at the next start): 1 when written.
    int WriteAccountFileText(const char* text);
    // The listening port ("Web.addr"), 0 before Start read it.
    int GetPort() const { return m_port; }
    // Whether the configured server serves: 0 while it is starting, 1 when
    // it listens, -1 when it cannot start (logged). A server that is not
    // configured stays at 0.
    int GetListenState() const { return m_listenState.load(std::memory_order_acquire); }

    // The host name of the last "Host:" header (the wizard proposes it).
    void SetLastHost(const char* host);
    void GetLastHost(char* out, size_t size);

    // The nonces that 401 answers carry.
    CNonceTable& Nonces() { return m_nonces; }

    // Pattern letters of "AntiPatterns": F pages from disk, u account file
    // not kept enciphered, x extra start-up traces.
    bool PagesFromDisk() const { return m_pagesFromDisk; }
    bool AccountNotEnciphered() const { return m_accountNotEnciphered; }
    bool ExtraTraces() const { return m_extraTraces; }

    // The session numbers given to connections: from 1, never 0, wrapping
    // after 4294967295 back to 1.
    static uint32_t NextSessionNumber(uint32_t current) { return current == UINT32_MAX ? 1 : current + 1; }

    // The web server's log: messages below the current level cost nothing.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogV(int level, const char* format, va_list arguments);
    int LogLevel();

private:
    using PoolAdapter = CPoolAdapter<CWebServices, CWebRequestJob>;

    bool InitListener(std::unique_ptr<CSocket>& listener, CInetAddress& address);
    // Marks the server as unable to start; 0.
    int Failed();
    void FreeAccessFilters();
    // Filter list operations for callers that hold the lock.
    bool AddFilterLocked(const char* cidrText);
    void AppendFilterLocked(AccessFilterNode* node);

    IWebApplication* m_application;
    CHtmlObjectLoader m_loader;
    int m_port = 0;
    char m_host[kHostSize] = {};
    std::atomic<int> m_stop{0};
    std::atomic<int> m_listenState{0};
    char m_user[kAccountTextSize] = {};
    char m_password[kAccountTextSize] = {};
    char m_passPhrase[kAccountTextSize] = {};
    char m_opaque[33] = {};
    char m_ha1[33] = {};
    CNonceTable m_nonces;
    CAccountFile m_accountFile;
    char m_patterns[kPatternSize] = {};
    bool m_pagesFromDisk = false;
    bool m_accountNotEnciphered = false;
    bool m_extraTraces = false;
    std::unique_ptr<CThreadPool> m_requestPool;
    PoolAdapter m_poolAdapter;
    // The caps on connections ("Web.maxconnections", "Web.maxperaddress").
    int m_maxConnections = 0;
    int m_maxPerAddress = 0;
    // Made by the thread before it serves; deleted after the pool, whose
    // workers hand their answers back to it.
    std::unique_ptr<CWebEventLoop> m_loop;
    CSpinLock m_lock;
    AccessFilterNode* m_firstFilter = nullptr;
    AccessFilterNode** m_lastFilter = &m_firstFilter;
    // The host name of the last "Host:" header any connection received.
    char m_lastHost[256] = {};
};

// One complete request queued on the request pool, named by its peer's
// address text; the id names its connection to the event loop.
class CWebRequestJob : public CPoolJobDescriptor {
public:
    CWebRequestJob(IPoolAdapter* adapter, const char* name, CWebSession* session, uint64_t id)
        : CPoolJobDescriptor(adapter, name), m_session(session), m_id(id)
    {
    }

    CWebSession* GetSession() const { return m_session; }
    uint64_t GetId() const { return m_id; }

private:
    CWebSession* m_session;
    uint64_t m_id;
};
