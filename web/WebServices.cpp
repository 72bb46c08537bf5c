/*
 * Starts, runs and ends the web server and keeps the data its connections share. Start reads the
 * settings and the account and starts the workers before the listener thread, whose Run prepares
 * the page objects, the listening socket and the event loop and then stays in that loop. Complete
 * requests reach the workers through QueueAnswer, and ProcessRequestJob hands each connection back
 * to the loop. Account, filters and last host are shared under m_lock; slow work such as writing
 * the account file is done on copies after the lock is released. A changed user or password needs
 * ComputeHA1 afterwards.
 */
#include "web/WebServices.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <vector>

#include "config/ServiceSettings.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/Socket.h"
#include "runtime/TcpSocket.h"
#include "runtime/ThreadPool.h"
#include "runtime/WsaErrorText.h"
#include "platform/SocketErrors.h"
#include "web/AccountExchange.h"
#include "web/DigestAuth.h"
#include "web/WebApplication.h"
#include "web/WebEventLoop.h"
#include "web/WebLog.h"
#include "web/WebSession.h"

namespace {

constexpr char kPoolName[] = "HTTP service request handling pool";
constexpr int kAddressSize = 128;

// Null gives an empty text, and a text that is too long is cut with its terminating zero kept: 200
// characters into a buffer of 128 leave 127. Passing the text through "%s" keeps percent signs in
// it from being read as formats.
void CopyText(char* out, size_t size, const char* text)
{
    snprintf(out, size, "%s", text ? text : "");
}

}  // namespace

CWebServices::CWebServices(IWebApplication* application)
    : m_application(application), m_accountFile(application)
{
    m_poolAdapter.Bind(this, &CWebServices::ProcessRequestJob);
    // A missing application, store or property leaves the pattern text empty, which turns all
    // three switches off. The letters are looked for anywhere and in exact case: "xF" sets extra
    // traces and pages from disk, while "f" sets nothing.
    CPropertyStore* properties = application ? application->GetProperties() : nullptr;
    if (!properties || properties->GetString("AntiPatterns", m_patterns, sizeof m_patterns) < 0)
        m_patterns[0] = '\0';
    m_pagesFromDisk = strchr(m_patterns, 'F') != nullptr;
    m_accountNotEnciphered = strchr(m_patterns, 'u') != nullptr;
    m_extraTraces = strchr(m_patterns, 'x') != nullptr;
}

CWebServices::~CWebServices()
{
    m_stop.store(1, std::memory_order_release);
    // The listener thread is joined before the pool goes, because its loop is what runs on m_loop
    // and the queue. With the thread and the workers gone, the filters can be freed without the
    // lock.
    StopAndJoin();
    // The workers first run the connections still queued; each ends at its
    // first look at the stop flag.
    if (m_requestPool)
        m_requestPool->StopWorkers();
    m_requestPool.reset();
    m_loop.reset();
    FreeAccessFilters();
    m_loader.Shutdown();
}

void CWebServices::Log(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogV(level, format, arguments);
    va_end(arguments);
}

void CWebServices::LogV(int level, const char* format, va_list arguments)
{
    WebLogV(m_application, level, format, arguments);
}

int CWebServices::LogLevel()
{
    return WebLogLevel(m_application);
}

int CWebServices::Start()
{
    CPropertyStore* properties = m_application ? m_application->GetProperties() : nullptr;
    if (!properties)
        return 0;
    const WebServerSettings settings = ReadWebServerSettings(*properties);
    char address[kAddressSize] = {};
    CopyText(address, sizeof address, settings.address.c_str());
    // An empty address means that no web server is configured, so the listen state stays 0; the
    // failures further down go through Failed and set it to -1.
    if (!address[0])
        return 0;
    char* colon = strchr(address, ':');
    long port = 0;
    if (colon) {
        *colon = '\0';
        char* end = nullptr;
        port = strtol(colon + 1, &end, 10);
        // A port without digits or with something after them counts as 0, so "host:" and
        // "host:80x" are refused below like a port out of range.
        if (end == colon + 1 || *end)
            port = 0;
    }
    if (!colon || port <= 0 || port > 65535) {
        Log(LOG_ERROR, "No valid HTTP service port configured. Service not started");
        return Failed();
    }
    m_port = static_cast<int>(port);
    CopyText(m_host, sizeof m_host, address);
    if (!LoadAccountInfo())
        return Failed();
    m_maxConnections = settings.maxConnections;
    m_maxPerAddress = settings.maxPerAddress;
    int workers = settings.RequestPoolSize();
    // The pool has the same lower and upper size, so its number of workers is fixed. It must exist
    // before the listener thread starts, since QueueAnswer refuses requests without it.
    m_requestPool.reset(new (std::nothrow) CThreadPool(workers, workers, kPoolName));
    if (!m_requestPool) {
        Log(LOG_ERROR, "Unable to start Web Services thread");
        return Failed();
    }
    m_requestPool->Start();
    Log(LOG_DEBUG, "HTTP service thread pools initialized");
    if (!CThread::Start("")) {
        Log(LOG_ERROR, "Unable to start Web Services thread");
        return Failed();
    }
    // This tells only that the thread runs. Whether the address could be opened is known later,
    // from the listen state that Run sets.
    return 1;
}

// A configured server that cannot serve says so to the application.
int CWebServices::Failed()
{
    m_listenState.store(-1, std::memory_order_release);
    return 0;
}

void CWebServices::Stop()
{
    m_stop.store(1, std::memory_order_release);
}

bool CWebServices::InitListener(std::unique_ptr<CSocket>& listener, CInetAddress& address)
{
    if (m_extraTraces)
        Log(LOG_DEBUG, "HTTP service resolving hostname");
    char host[kHostSize + 1] = {};
    if (m_host[0])
        CopyText(host, sizeof host, m_host);
    else
        GetLocalHostName(host, sizeof host);
    // The host is parsed with port 0 and the configured port is set afterwards, since Start has
    // already split the two.
    if (!address.Parse(host, 0)) {
        Log(LOG_ERROR, "Unable to resolve HTTP service address '%s'", host);
        return false;
    }
    address.SetPort(m_port);
    if (m_extraTraces) {
        Log(LOG_DEBUG, "HTTP service address parsing completed");
        Log(LOG_DEBUG, "HTTP service initializing TCP server");
    }
    listener.reset(new (std::nothrow) CSocket());
    if (!listener || listener->CreateListener(address, kListenBacklog) < 0) {
        // The error code is fetched before logging, because calls made on the way to the log could
        // replace it.
        int error = LastSocketError();
        Log(LOG_ERROR, "Web Services: TCP service initialization for %s failed: %s", address.GetText(),
            WsaErrorText(error));
        listener.reset();
        return false;
    }
    return true;
}

void CWebServices::Run()
{
    if (m_extraTraces)
        Log(LOG_DEBUG, "HTTP service initializing hob loader");
    if (!m_loader.Init(m_application, m_pagesFromDisk ? 1 : 0)) {
        Log(LOG_ERROR, "Unable to initialize HTTP service object loader");
        Failed();
        // Each early exit of Run sets the stop flag besides the listen state, so that whatever
        // polls the flag sees that the server has ended.
        m_stop.store(1, std::memory_order_release);
        return;
    }
    std::unique_ptr<CSocket> listener;
    CInetAddress address;
    if (!InitListener(listener, address)) {
        Failed();
        m_stop.store(1, std::memory_order_release);
        return;
    }
    m_loop.reset(new (std::nothrow) CWebEventLoop(*this, m_application, m_maxConnections, m_maxPerAddress));
    if (!m_loop || !m_loop->IsOpen()) {
        Log(LOG_ERROR, "Web Services: TCP service initialization for %s failed: %s", address.GetText(),
            WsaErrorText(LastSocketError()));
        Failed();
        m_stop.store(1, std::memory_order_release);
        return;
    }
    // Published only when both the socket and the event loop are open, so a reader that sees 1 can
    // count on a listening server.
    m_listenState.store(1, std::memory_order_release);
    Log(LOG_INFO, "HTTP service started for %s", address.GetText());
    // The call keeps the thread until the loop ends. The loop object stays in place after that,
    // because workers may still call Answered on it; the destructor deletes it after the pool.
    m_loop->Run(*listener);
    listener->Close();
    listener.reset();
    Log(LOG_INFO, "HTTP service stopped for %s", address.GetText());
}

bool CWebServices::QueueAnswer(CWebSession* session, uint64_t id)
{
    auto* job = new (std::nothrow) CWebRequestJob(&m_poolAdapter, session->GetPeerText(), session, id);
    // Deleting a null job does nothing, so one exit serves both a failed allocation and a missing
    // pool. The caller keeps the request on its hands when false comes back.
    if (!job || !m_requestPool)
        return delete job, false;
    m_requestPool->ProcessJob(job);
    return true;
}

int CWebServices::ProcessRequestJob(CWebRequestJob* job)
{
    CWebSession* session = job ? job->GetSession() : nullptr;
    if (!session)
        return 0;
    session->AnswerRequest();
    // This must follow AnswerRequest: until then the worker is using the session, and afterwards
    // the event loop has it again. The connection is named by its id, not by the session pointer.
    m_loop->Answered(job->GetId());
    return 1;
}

int CWebServices::IsAddressAllowed(const CInetAddress& address)
{
    CSpinGuard guard(m_lock);
    if (!m_firstFilter)
        return 1;
    for (AccessFilterNode* node = m_firstFilter; node; node = node->next)
        if (node->address.MatchesCidr(address))
            return 1;
    return 0;
}

int CWebServices::LoadAccountInfo()
{
    WebAccount account;
    if (!m_accountFile.Load(account, m_accountNotEnciphered ? 1 : 0))
        return 0;
    if (!MakeOpaque())
        return 0;
    // SetAccount takes m_lock itself and so has to run before the guard below. The filters are
    // replaced as a whole, which keeps a second load from doubling them.
    SetAccount(account.user, account.password, account.passPhrase);
    CSpinGuard guard(m_lock);
    FreeAccessFilters();
    for (const std::string& filter : account.filters)
        AddFilterLocked(filter.c_str());
    return 1;
}

int CWebServices::SaveAccountFile()
{
    WebAccount account;
    {
        // The guard covers only the copying. The file is written from the copy, so no other thread
        // spins on the lock during disk work.
        CSpinGuard guard(m_lock);
        CopyText(account.user, sizeof account.user, m_user);
        CopyText(account.password, sizeof account.password, m_password);
        CopyText(account.passPhrase, sizeof account.passPhrase, m_passPhrase);
        for (AccessFilterNode* node = m_firstFilter; node; node = node->next)
            account.filters.emplace_back(node->address.FormatCidr());
    }
    CPropertyStore* properties = m_application ? m_application->GetProperties() : nullptr;
    account.keptEnciphered = properties ? properties->GetInt("Web.code", 0) : 0;
    return m_accountFile.Save(account);
}

void CWebServices::SetAccount(const char* user, const char* password, const char* passPhrase)
{
    {
        // The inner block releases the lock before ComputeHA1 takes it again.
        CSpinGuard guard(m_lock);
        if (user)
            CopyText(m_user, sizeof m_user, user);
        if (password)
            CopyText(m_password, sizeof m_password, password);
        if (passPhrase)
            CopyText(m_passPhrase, sizeof m_passPhrase, passPhrase);
    }
    ComputeHA1();
}

void CWebServices::ComputeHA1()
{
    CSpinGuard guard(m_lock);
    DigestCalcHA1(m_user, kRealm, m_password, m_ha1);
}

void CWebServices::GetDigestAccount(char* user, char* ha1, char* opaque)
{
    CSpinGuard guard(m_lock);
    CopyText(user, kAccountTextSize, m_user);
    CopyText(ha1, sizeof m_ha1, m_ha1);
    CopyText(opaque, sizeof m_opaque, m_opaque);
}

int CWebServices::MakeOpaque()
{
    if (m_extraTraces)
        Log(LOG_DEBUG, "HTTP service generating keys");
    // The value is made in a local buffer outside the lock, so a failure leaves the opaque value
    // in use unchanged.
    char opaque[sizeof m_opaque] = {};
    if (!m_application || !m_application->GenerateRandomId(opaque)) {
        Log(LOG_ERROR, "HTTP service could not make its digest keys");
        return 0;
    }
    CSpinGuard guard(m_lock);
    CopyText(m_opaque, sizeof m_opaque, opaque);
    return 1;
}

void CWebServices::ClearAccessFilters()
{
    CSpinGuard guard(m_lock);
    FreeAccessFilters();
}

// Callers hold m_lock, except for the destructor, which runs when no other thread is left.
void CWebServices::FreeAccessFilters()
{
    while (AccessFilterNode* node = m_firstFilter) {
        m_firstFilter = node->next;
        delete node;
    }
    // The tail pointer referred to the next field of a node that is now deleted; it goes back to
    // the list head so that the next append starts a new list.
    m_lastFilter = &m_firstFilter;
}

int CWebServices::AddAccessFilter(const char* cidrText)
{
    CSpinGuard guard(m_lock);
    return AddFilterLocked(cidrText) ? 1 : 0;
}

bool CWebServices::AddFilterLocked(const char* cidrText)
{
    auto* node = new (std::nothrow) AccessFilterNode();
    if (!node || !node->address.ParseCidr(cidrText)) {
        delete node;
        return false;
    }
    node->address.SetPort(0);
    AppendFilterLocked(node);
    return true;
}

void CWebServices::AppendFilterLocked(AccessFilterNode* node)
{
    // The tail is the address of the pointer to fill, so an empty list needs no case of its own:
    // the first node is written to m_firstFilter, a second one to the first node's next. The new
    // node's own next is null already and ends the list.
    node->prevNext = m_lastFilter;
    *m_lastFilter = node;
    m_lastFilter = &node->next;
}

int CWebServices::CountAccessFilters()
{
    CSpinGuard guard(m_lock);
    int count = 0;
    for (AccessFilterNode* node = m_firstFilter; node; node = node->next)
        ++count;
    return count;
}

std::string CWebServices::GetConfigData()
{
    CPropertyStore* properties = m_application ? m_application->GetProperties() : nullptr;
    int keptEnciphered = properties ? properties->GetInt("Web.code", 0) : 0;
    char user[kAccountTextSize];
    char passPhrase[kAccountTextSize];
    std::vector<std::string> filters;
    {
        // User, pass phrase and filters are copied under one guard and so belong together; the
        // enciphering then works without the lock.
        CSpinGuard guard(m_lock);
        CopyText(user, sizeof user, m_user);
        CopyText(passPhrase, sizeof passPhrase, m_passPhrase);
        for (AccessFilterNode* node = m_firstFilter; node; node = node->next)
            filters.emplace_back(node->address.FormatCidr());
    }
    std::string hex = MakeAccountExchange(keptEnciphered, user, filters, passPhrase);
    // The plain pass phrase is wiped from the stack as soon as it has been used. OPENSSL_cleanse
    // is used because a compiler may drop a memset on memory that is not read again.
    OPENSSL_cleanse(passPhrase, sizeof passPhrase);
    return hex;
}

int CWebServices::UpdateAccount(const char* hex, std::string& why)
{
    char passPhrase[kAccountTextSize];
    {
        CSpinGuard guard(m_lock);
        CopyText(passPhrase, sizeof passPhrase, m_passPhrase);
    }
    AccountUpdate update;
    // The update is parsed completely before anything is applied, so a refused text leaves account
    // and filters as they were. The current pass phrase is the key, even when the update brings a
    // new one.
    bool parsed = ParseAccountUpdate(hex, passPhrase, update, why);
    OPENSSL_cleanse(passPhrase, sizeof passPhrase);
    if (!parsed) {
        Log(LOG_ERROR, "HTTP acct update format error: %s Changes ignored.", why.c_str());
        return 0;
    }
    if (update.droppedFilterLines > 0)
        Log(LOG_ERROR, "HTTP service: %d filter lines past the first %d ignored.", update.droppedFilterLines,
            kMaxAccountUpdateFilters);
    // HA1 depends on user, realm and password only, so new filters or a new pass phrase do not
    // call for computing it again.
    bool changed = !update.user.empty() || !update.password.empty();
    {
        CSpinGuard guard(m_lock);
        // The new filters replace the old list instead of adding to it, so an update without
        // filters lifts the address restriction. For user, password and pass phrase, in contrast,
        // an empty value means that the old one is kept.
        FreeAccessFilters();
        for (const std::string& filter : update.filters)
            AddFilterLocked(filter.c_str());
        if (!update.user.empty())
            CopyText(m_user, sizeof m_user, update.user.c_str());
        if (!update.password.empty())
            CopyText(m_password, sizeof m_password, update.password.c_str());
        if (!update.passPhrase.empty())
            CopyText(m_passPhrase, sizeof m_passPhrase, update.passPhrase.c_str());
    }
    for (const std::string& filter : update.filters)
        Log(LOG_INFO, "HTTP service: Use access filter: %s\n", filter.c_str());
    if (changed)
        ComputeHA1();
    CPropertyStore* properties = m_application ? m_application->GetProperties() : nullptr;
    // Stored before saving, because SaveAccountFile reads "Web.code" back from the property store
    // to decide how the account is kept.
    if (properties)
        properties->SetInt("Web.code", update.keptEnciphered);
    return SaveAccountFile() ? 1 : 2;
}

int CWebServices::WriteAccountFileText(const char* text)
{
    return m_accountFile.WriteText(text);
}

void CWebServices::SetLastHost(const char* host)
{
    CSpinGuard guard(m_lock);
    // A name longer than 255 characters is cut, and null clears the stored one.
    CopyText(m_lastHost, sizeof m_lastHost, host);
}

void CWebServices::GetLastHost(char* out, size_t size)
{
    CSpinGuard guard(m_lock);
    CopyText(out, size, m_lastHost);
}
