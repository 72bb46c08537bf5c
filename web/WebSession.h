#pragma once
#include <cstdint>

#include "runtime/InetAddress.h"
#include "web/AccountCommands.h"
#include "web/HttpRequest.h"
#include "web/TemplateHost.h"
#include "web/WebAuthorizer.h"
#include "web/WebCommands.h"
#include "web/WebConnection.h"
#include "web/WebDownload.h"
#include "web/WebResponseWriter.h"
#include "web/WebVariables.h"
#include "web/WizardCommands.h"

class CHtmlObject;
class CHtmlObjectLoader;
class CTcpSocket;
class CWebServices;
class IWebApplication;

// One browser connection of the administration web server. The web
// server's event loop reads its requests as bytes arrive (OnReadable) and
// sends its answers as the socket takes them (OnWritable); a worker of the
// request pool is given only a complete request, which it checks (address
// filters, digest authentication: CWebAuthorizer) and answers into the
// response list (AnswerRequest), which CWebResponseWriter sends, followed by
// the file of a download (CWebDownload). The connection ends when the
// browser goes away, a wait runs out, an answer cannot be sent, an access
// check fails or the web server stops.
//
// The template engine renders pages into the connection's response list
// and asks the connection for variables, conditions and commands through
// ITemplateHost; the connection hands them to its variables (CWebVariables)
// and commands (CWebCommands). The commands of the status pages take the
// rows from the application and have the connection render each row's
// template.
class CWebSession final : public ITemplateHost {
public:
    // Method codes; the digest uses their names.
    enum Method {
        kMethodNone = 0,
        kMethodGet = 1,
        kMethodPut = 2,
        kMethodPost = 3,
        kMethodHead = 4,
        kMethodConnect = 5,
        kMethodTrace = 6,
        kMethodPurge = 7,
    };
    static constexpr int kPathSize = 1024;
    // Empty 100 ms waits for a request when the previous one did not ask for keep-alive.
    static constexpr int kEmptyWaits = 25;
    // One empty wait of the budget, in milliseconds.
    static constexpr int kEmptyWaitMs = 100;
    // Longest wait for the next request of a keep-alive connection, whatever the browser asked.
    static constexpr int kMaxKeepAliveSeconds = 15;
    // Keep-alive seconds after a 401 answer.
    static constexpr int kUnauthorizedKeepAliveSeconds = 60;
    // Time one request may take from its first byte to its last.
    static constexpr int kRequestTimeMs = 10000;

    // Takes the connection socket, which the connection's channel then owns
    // (TLS when "Web.ssl" is non-zero, else clear).
    CWebSession(CWebServices* services, IWebApplication* application, const CInetAddress& peer, CTcpSocket* socket,
                uint32_t sessionNumber);
    ~CWebSession();
    CWebSession(const CWebSession&) = delete;
    CWebSession& operator=(const CWebSession&) = delete;

    // What the reading of arrived bytes came to: wait for more (the socket
    // is empty); more may be read at once (the loop turns to the others
    // first); a complete
    // request for a worker; an answer of the connection's own to send (a
    // refused request, or "100 Continue", also while reading goes on); or
    // the end of the connection without an answer.
    enum class ReadResult {
        Wait,
        More,
        Request,
        Reply,
        Close,
    };
    using WriteResult = CWebResponseWriter::WriteResult;

    // Event loop: starts the wait for the next request.
    void BeginRequest();
    // Event loop: reads what has arrived into the request.
    ReadResult OnReadable();
    // Bytes of the current request (or of the TLS handshake) have arrived:
    // the request's own time bound runs, not the idle wait.
    bool RequestStarted() const { return m_requestStarted; }
    // How long the wait for the next request may stay empty: 25 empty
    // waits, or the keep-alive seconds that the previous request asked for.
    int IdleWaitMs() const { return m_idleWaitMs; }
    // Time one request may take from its first byte to its last.
    static int RequestTimeMs();
    // Event loop: the wait for a request ran out. True when an answer (408)
    // was built to be sent before the connection ends.
    bool EndIncompleteRequest();
    // Event loop: sends what the socket takes of the answer.
    WriteResult OnWritable() { return m_writer.OnWritable(); }
    // True once since the last call when bytes went out.
    bool TakeWriteProgress() { return m_writer.TakeWriteProgress(); }
    // After its answer the connection ends (an error page), or ends at
    // once without one (a refused address).
    bool CloseAfterAnswer() const { return m_closeAfterAnswer; }
    bool EndWithoutAnswer() const { return m_endWithoutAnswer; }
    CWebConnection& Connection() { return m_connection; }

    // Worker: checks and answers the complete request into the response list.
    void AnswerRequest();

    // ITemplateHost.
    const char* GetVariable(const char* name) override;
    int IsTrue(const char* name) override;
    void Exec(const char* name) override;
    char* AppendOutput(size_t length, int textFlag) override;
    CHtmlObjectLoader* GetObjectLoader() override { return m_loader; }
    uint32_t GetSessionNumber() const override { return m_sessionNumber; }

    // Stores the row's values and renders the row template that the
    // command walking the rows holds.
    void SetProxyStats(const ProxyStatusRow& row);
    void SetSessionEntry(const SessionStatusRow& row);
    // Renders a row template into the response list; its exec directives are refused.
    void RenderRowTemplate(const CHtmlObject* object);

    CWebVariables& Variables() { return m_variables; }
    CWebCommands& Commands() { return m_commands; }
    // -1 none, 0 refused, 1 saved, 2 kept in memory only.
    int GetAccountUpdateResult() const { return m_accountUpdateResult; }

    CWebServices* GetServices() const { return m_services; }
    IWebApplication* GetApplication() const { return m_application; }
    const CHttpRequest& Request() const { return m_request; }
    const char* GetPeerText() const { return m_peer.GetText(); }

    // False for a page name that tries to leave the page archive or
    // directory: a backslash, a colon, "..", a percent sign or a control
    // character in the path's last segment.
    static bool IsSafePageName(const char* path);
    // The style sheet and icon of the sign-in page, served without
    // credentials (by the path's last segment, as pages are found).
    static bool IsSignInAsset(const char* path);
    // 1 when the request may change state: a POST whose Origin header, if
    // there is one, names the connection's scheme (https over TLS, else
    // http) and the host of its Host header.
    static int MayChangeState(const CHttpRequest& request, bool tls);
    bool IsTls() const { return m_tls; }
    // Tests: overrides the request time bound; 0 restores kRequestTimeMs.
    static void SetRequestTimeForTesting(int milliseconds);
    // Tests: the clock of nonces and dates (seconds since 1970); null
    // restores the system's.
    static void SetClockForTesting(int64_t (*clock)());

private:
    // 401 with a fresh challenge and the page "unauth.html": as SendPage.
    int SendUnauthorized();
    // Renders the page object into the answer with its header; 0 when
    // there is no such page.
    int SendPage(const char* name, int status, const char* extraHeader);
    // 304 in place of 200 for a style sheet or image not changed since the
    // browser's copy (the rendered body is dropped), else the status.
    int CheckNotModified(const CHtmlObject* object, int status, int contentType, int64_t since);
    // The download's template rendered as a chunked answer whose file
    // follows once the header is sent; 0 when it names no file.
    int SendDownload(const char* path);
    void SendNotFound(const char* path);
    // A built-in error page (400, 408) for a request that cannot be
    // answered; the connection ends after it is sent.
    bool BuildErrorPage(int status, const char* detail);
    // A built-in page as the answer, with no page object.
    bool BuildBuiltInPage(int status, const char* title, const char* body, const char* extraHeader);
    // A request of a method that gets no answer was dropped: reading goes on.
    bool DropUnansweredMethod();
    // The answer to a request that was not answered from a page.
    bool BuildAnswer(const char* path);
    void LogReceivedHeader();
    // The request is complete: its form data split, its POST data logged.
    void FinishRequest();
    // The request was refused while it was read: a 400 answer to send, or
    // the end when no answer can be built.
    ReadResult RefuseRequest();
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int LogLevel();

    CWebServices* m_services;
    IWebApplication* m_application;
    CInetAddress m_peer;
    CWebConnection m_connection;
    bool m_tls = false;
    CHtmlObjectLoader* m_loader;
    CWebAuthorizer m_authorizer{m_services, m_peer};
    CWebResponseWriter m_writer{m_services, m_connection};
    CWebDownload m_download;
    CHttpRequest m_request;
    const CHtmlObject* m_currentObject = nullptr;
    bool m_streaming = false;
    // Reading: the idle wait, whether the previous request asked for
    // keep-alive and for how long, and whether bytes of this one came.
    int m_idleWaitMs = 0;
    bool m_keepAliveWait = false;
    int m_keepAliveSeconds = 0;
    bool m_requestStarted = false;
    bool m_closeAfterAnswer = false;
    bool m_endWithoutAnswer = false;
    // Wizard mode is noted at the first answer of the connection.
    int m_wizardMode = -1;
    int m_accountUpdateResult = -1;
    // The account page's and the wizard's commands, variables and conditions.
    CAccountCommands m_accountCommands{*this};
    CWizardCommands m_wizardCommands{*this};
    uint32_t m_sessionNumber;
    CWebVariables m_variables{*this};
    CWebCommands m_commands{*this};
};
