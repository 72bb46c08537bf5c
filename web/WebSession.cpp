/*
 * Takes one connection through repeated rounds of reading a request, answering it and sending the
 * answer. BeginRequest resets the round, OnReadable feeds bytes to m_request until it is complete,
 * and AnswerRequest then builds the response list in m_writer. BuildAnswer picks a sign-in asset,
 * a 401, a download or a page, and its false return becomes a 404. Rendering calls back into the
 * session for variables, conditions and commands, and the header is added after the body. The
 * event loop and the worker share these members without a lock here, so they must not work on one
 * session at the same time.
 */
#include "web/WebSession.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <openssl/rand.h>
#include <strings.h>

#include "config/ServiceSettings.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/TextUtil.h"
#include "web/HtmlObject.h"
#include "web/HtmlObjectLoader.h"
#include "web/HttpText.h"
#include "web/WebApplication.h"
#include "web/WebClock.h"
#include "web/WebServices.h"

namespace {

constexpr char kUnauthorizedPage[] = "unauth.html";
constexpr char kMainPage[] = "main.html";
// What the sign-in page ("unauth.html") loads besides itself: served without
// credentials so that the page renders styled. Nothing else is public.
constexpr const char* kSignInAssets[] = {"quillarch.css", "favicon.ico"};
constexpr char kWizardPage[] = "wizardhost.html";
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kLogTextSize = 16384;
// Reads of one readiness before the loop turns to other connections.
constexpr int kReadRounds = 64;

// Atomic because it is shared by the sessions of the process and may be set while another thread
// reads it.
std::atomic<int> s_requestTimeMs{CWebSession::kRequestTimeMs};

// Gives "b.css" for "/a/b.css", the whole text when there is no slash, and an empty string after a
// trailing slash. The result points into the argument.
const char* LastSegment(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// The services pointer is used in the initializer list and must not be null. A missing application
// is allowed: the connection is then clear and has no channel owner.
CWebSession::CWebSession(CWebServices* services, IWebApplication* application, const CInetAddress& peer,
                         CTcpSocket* socket, uint32_t sessionNumber)
    : m_services(services),
      m_application(application),
      m_loader(services->GetObjectLoader()),
      m_sessionNumber(sessionNumber)
{
    // The peer address and the TLS choice must be set before Open, which is given both.
    m_peer.Assign(peer);
    CPropertyStore* properties = application ? application->GetProperties() : nullptr;
    m_tls = properties && ReadWebServerSettings(*properties).ssl != 0;
    m_connection.Open(application ? application->GetChannelOwner() : nullptr, socket, m_tls, m_peer);
}

CWebSession::~CWebSession()
{
    m_download.Close();
    m_writer.Output().Free();
    if (m_loader)
        m_loader->ReleaseSessionObjects(m_sessionNumber);
}

void CWebSession::SetRequestTimeForTesting(int milliseconds)
{
    // Zero and negative values restore the default bound.
    s_requestTimeMs.store(milliseconds > 0 ? milliseconds : kRequestTimeMs);
}

void CWebSession::SetClockForTesting(int64_t (*clock)())
{
    SetWebClockForTesting(clock);
}

void CWebSession::Log(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    m_services->LogV(level, format, arguments);
    va_end(arguments);
}

int CWebSession::LogLevel()
{
    return m_services->LogLevel();
}

// Order matters here: sign-in assets come before the credential check, because the 401 page loads
// them while the browser has no credentials yet. A POST to such a name goes through the check like
// other requests. False makes AnswerRequest send a 404.
bool CWebSession::BuildAnswer(const char* path)
{
    if (IsSignInAsset(path) && m_request.GetMethod() != kMethodPost)
        return SendPage(path, 200, nullptr) != 0;
    if (!m_authorizer.CheckAuthorization(m_request)) {
        if (m_request.KeepAlive())
            m_request.SetKeepAliveSeconds(kUnauthorizedKeepAliveSeconds);
        return SendUnauthorized() != 0;
    }
    if (CWebDownload::KindOf(path) != CWebDownload::kNone)
        return SendDownload(path) != 0;
    if (!IsSafePageName(path)) {
        // The path is the browser's text, so it is escaped for the log, in a buffer sized for a
        // path of kPathSize.
        char shown[LogEscapedSize(kPathSize)];
        LogEscape(path, shown, sizeof shown);
        Log(LOG_ERROR, "HTTP request for '%s' refused from %s", shown, GetPeerText());
        return false;
    }
    return SendPage(path, 200, nullptr) != 0;
}

int CWebSession::RequestTimeMs()
{
    return s_requestTimeMs.load();
}

void CWebSession::BeginRequest()
{
    // The previous request of the connection decides how long the wait for
    // the next one may stay empty.
    m_keepAliveWait = m_request.KeepAlive();
    m_keepAliveSeconds = m_request.KeepAliveSeconds();
    // A keep-alive of 60 seconds, as set after a 401, is cut to 15 here, which gives an idle wait
    // of 15000 ms. Without keep-alive the wait is 25 * 100 = 2500 ms.
    if (m_keepAliveSeconds > kMaxKeepAliveSeconds)
        m_keepAliveSeconds = kMaxKeepAliveSeconds;
    if (m_keepAliveSeconds < 0)
        m_keepAliveSeconds = 0;
    m_idleWaitMs = m_keepAliveWait ? 1000 * m_keepAliveSeconds : kEmptyWaits * kEmptyWaitMs;
    m_requestStarted = false;
    m_closeAfterAnswer = false;
    m_endWithoutAnswer = false;
    // Must stay last: the keep-alive values above are still those of the previous request held in
    // m_request.
    m_request.Begin();
}

CWebSession::ReadResult CWebSession::OnReadable()
{
    // Bounded, so that one connection cannot keep the loop from the others;
    // the loop comes back at once when more is waiting.
    for (int rounds = 0; rounds < kReadRounds; ++rounds) {
        if (m_services->IsStopping())
            return ReadResult::Close;
        int size = 0;
        char* room = m_request.Room(&size);
        if (!room)
            return RefuseRequest();
        int count = m_connection.ReadAvailable(room, size);
        // Tested before the sign check below, so that an empty socket is not taken for the end of
        // the connection.
        if (count == CWebConnection::kNothingWaiting)
            return ReadResult::Wait;
        if (count < 0)
            return ReadResult::Close;
        // Set even when count is 0, which means progress without request bytes, such as a TLS
        // handshake step. The request's time bound then replaces the idle wait.
        m_requestStarted = true;
        if (count == 0)
            continue;
        // Noted before Received, so that the block below runs once per request, on the read that
        // completes the header. "100 Continue" goes out only if the body is still incomplete then.
        bool headerKnown = m_request.HeaderKnown();
        CHttpRequest::State state = m_request.Received(count);
        if (!headerKnown && m_request.HeaderKnown()) {
            LogReceivedHeader();
            // A client that waits before it sends its body is told to go on.
            if (state == CHttpRequest::State::NeedMore && m_request.ExpectsContinue() &&
                !m_connection.Queue(kContinue, sizeof kContinue - 1))
                return ReadResult::Close;
        }
        if (state == CHttpRequest::State::Refused)
            return RefuseRequest();
        if (state == CHttpRequest::State::Complete) {
            // The request is finished and logged before the method is looked at, because dropping
            // it resets m_request. After a drop the loop goes on reading within the same 64
            // rounds.
            FinishRequest();
            if (!DropUnansweredMethod())
                return ReadResult::Request;
        }
    }
    return ReadResult::More;
}

// BeginRequest also takes the next idle wait from the dropped request's keep-alive values, as it
// does after an answered one.
bool CWebSession::DropUnansweredMethod()
{
    int method = m_request.GetMethod();
    if (method == kMethodGet || method == kMethodPost || method == kMethodHead)
        return false;
    // Other methods are read and dropped without an answer; the next
    // request follows on the same connection.
    BeginRequest();
    return true;
}

CWebSession::ReadResult CWebSession::RefuseRequest()
{
    Log(LOG_DEBUG, "HTTP request refused from %s: %s", GetPeerText(),
        CHttpRequest::RefusalText(m_request.GetRefusal()));
    // With memory short no error page is attempted, and the connection just closes.
    if (m_request.GetRefusal() == CHttpRequest::Refusal::OutOfMemory)
        return ReadResult::Close;
    return BuildErrorPage(400, CHttpRequest::RefusalText(m_request.GetRefusal())) ? ReadResult::Reply
                                                                                   : ReadResult::Close;
}

void CWebSession::FinishRequest()
{
    m_request.Finish();
    // The 16 KB text buffer is allocated only at the verbose level. If that fails, the log entry
    // is skipped and the request goes on.
    if (m_request.GetMethod() == kMethodPost && LogLevel() >= LOG_VERBOSE) {
        std::unique_ptr<char[]> text(new (std::nothrow) char[kLogTextSize]);
        if (text) {
            m_request.FormatFormDataForLog(text.get(), kLogTextSize);
            Log(LOG_VERBOSE, "HTTP request POST data: %s", text.get());
        }
    }
}

bool CWebSession::EndIncompleteRequest()
{
    // A partly received request gets a 408. If no request bytes came, there is nothing to answer
    // and the connection ends quietly, as at the normal end of a keep-alive wait.
    if (m_request.ReceivedBytes() > 0) {
        Log(LOG_DEBUG, "Incomplete or malformed HTTP request received from %s", GetPeerText());
        return BuildErrorPage(408, "The request did not arrive in time.");
    }
    if (m_keepAliveWait && !m_requestStarted)
        Log(LOG_DEBUG, "Keep-alive of %d seconds expired for %s", m_keepAliveSeconds, GetPeerText());
    return false;
}

// Clears what the previous request left, checks access, builds the answer and only then hands the
// list over for sending. The request must be complete and finished before this runs.
void CWebSession::AnswerRequest()
{
    if (m_wizardMode < 0)
        m_wizardMode = m_application && m_application->HasNoServices() ? 1 : 0;
    m_commands.BeginRequest();
    m_currentObject = nullptr;
    m_streaming = false;
    m_authorizer.BeginRequest();
    char path[kPathSize];
    // Works on a copy, since an empty path or "/" is replaced by the start page. Longer paths are
    // cut to 1023 characters.
    snprintf(path, sizeof path, "%s", m_request.GetPath());
    if (!path[0] || strcmp(path, "/") == 0)
        snprintf(path, sizeof path, "%s", m_wizardMode ? kWizardPage : kMainPage);
    // A refused address gets no bytes back: the output is dropped and m_endWithoutAnswer tells the
    // loop to end the connection. This stands before SetLastHost, so a refused client cannot
    // change the remembered host.
    if (!m_authorizer.CheckAccess()) {
        m_writer.Output().Free();
        m_loader->ReleaseSessionObjects(m_sessionNumber);
        m_endWithoutAnswer = true;
        return;
    }
    if (m_request.GetHost()[0])
        m_services->SetLastHost(m_request.GetHost());
    if (!BuildAnswer(path)) {
        // Also shortens the next idle wait, because BeginRequest reads this flag.
        m_request.SetKeepAlive(false);
        SendNotFound(path);
    }
    bool stream = false;
    // HEAD is tested before streaming, so a HEAD for a download sends the header and no file.
    if (m_request.GetMethod() == kMethodHead)
        m_writer.KeepHeaderOnly();
    else if (m_streaming)
        stream = m_download.Prepare(m_writer.Output(), m_currentObject);
    // Released only after Prepare has used m_currentObject. The pointer is then cleared, because
    // the loader may have dropped the object.
    m_loader->ReleaseSessionObjects(m_sessionNumber);
    m_currentObject = nullptr;
    m_writer.StartSending(true, stream ? &m_download : nullptr);
}

void CWebSession::LogReceivedHeader()
{
    if (LogLevel() >= LOG_VERBOSE) {
        std::unique_ptr<char[]> text(new (std::nothrow) char[kLogTextSize]);
        if (text) {
            m_request.FormatHeaderForLog(text.get(), kLogTextSize);
            Log(LOG_VERBOSE, "HTTP request header: %s", text.get());
        }
    }
    // Runs at every log level: the header bytes are mixed into OpenSSL's random pool, with
    // kHeaderEntropy as the estimate of their entropy.
    RAND_add(m_request.HeaderBytes(), m_request.HeaderLength(), CWebResponseWriter::kHeaderEntropy);
}

// Returns 0 when no challenge can be made or the page does not exist, and the browser then gets a
// 404 instead of a 401.
int CWebSession::SendUnauthorized()
{
    char challenge[512];
    if (!m_authorizer.Challenge(challenge, sizeof challenge))
        return 0;
    return SendPage(kUnauthorizedPage, 401, challenge);
}

int CWebSession::MayChangeState(const CHttpRequest& request, bool tls)
{
    if (request.GetMethod() != kMethodPost)
        return 0;
    const char* origin = request.GetOrigin();
    if (!origin)
        return 1;
    const char* host = request.GetHostHeader();
    const char* scheme = tls ? "https://" : "http://";
    size_t schemeLength = strlen(scheme);
    if (!host || strncasecmp(origin, scheme, schemeLength) != 0)
        return 0;
    return strcasecmp(origin + schemeLength, host) == 0 ? 1 : 0;
}

bool CWebSession::IsSignInAsset(const char* path)
{
    const char* name = LastSegment(path);
    for (const char* asset : kSignInAssets)
        if (strcmp(name, asset) == 0)
            return true;
    return false;
}

bool CWebSession::IsSafePageName(const char* path)
{
    const char* name = LastSegment(path);
    if (strstr(name, ".."))
        return false;
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as control characters
    // where char is signed.
    for (const char* c = name; *c; ++c)
        if (*c == '\\' || *c == ':' || *c == '%' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            return false;
    return true;
}

// A since of 0 or -1 counts as no date. Only style sheets, GIFs and icons qualify, so other pages
// are sent in full. With a modification time of 100, a since of 100 gives 304 and 99 keeps 200.
int CWebSession::CheckNotModified(const CHtmlObject* object, int status, int contentType, int64_t since)
{
    if (status != 200 || since == 0 || since == -1)
        return status;
    if (contentType != CHtmlObject::kTypeCss && contentType != CHtmlObject::kTypeGif &&
        contentType != CHtmlObject::kTypeIco)
        return status;
    if (object->GetModTime() > since)
        return status;
    m_writer.Output().Free();
    Log(LOG_VERBOSE, "Returning no-change response for up-to-date '%s'", object->GetName());
    return 304;
}

int CWebSession::SendPage(const char* name, int status, const char* extraHeader)
{
    const CHtmlObject* object = m_loader ? m_loader->GetObject(m_sessionNumber, name, 0) : nullptr;
    if (!object)
        return 0;
    m_currentObject = object;
    HttpOutputList& output = m_writer.Output();
    output.Free();
    // Rendered before the header is made, because the size check and the content length depend on
    // the finished body.
    object->Render(*this);
    // No header is in the list yet, so the first block is part of the body and is added to the
    // length of the rest.
    if (output.LengthAfterFirst() + (output.First() ? output.First()->length : 0) >
        CWebResponseWriter::kMaxCountedBody) {
        Log(LOG_ERROR, "HTTP answer '%s' too large for %s", name, GetPeerText());
        output.Free();
        // Returns 1 once the 500 page is built, so that AnswerRequest does not put a 404 in its
        // place.
        return BuildBuiltInPage(500, "Server Error", "The page is too large to be sent.", nullptr) ? 1 : 0;
    }
    // Must come between rendering and AddHeader: it may empty the body, and the header needs the
    // final status.
    status = CheckNotModified(object, status, object->GetContentType(), m_request.GetIfModifiedSince());
    // AddHeader reports where the length field stands, and SetContentLength fills it in
    // afterwards.
    size_t lengthField = 0;
    m_writer.AddHeader(status, extraHeader, false, object->GetContentType(), &lengthField, object->GetModTime());
    m_writer.SetContentLength(lengthField);
    return 1;
}

bool CWebSession::BuildBuiltInPage(int status, const char* title, const char* body, const char* extraHeader)
{
    m_currentObject = nullptr;
    return m_writer.BuildBuiltInPage(status, title, body, extraHeader);
}

void CWebSession::SendNotFound(const char* path)
{
    // The path is escaped so that markup in it shows as text. When either allocation fails, no
    // page is built.
    size_t escapedLength = HtmlEscapedLength(path);
    std::unique_ptr<char[]> escaped(new (std::nothrow) char[escapedLength + 1]);
    std::unique_ptr<char[]> body(new (std::nothrow) char[CWebResponseWriter::kBuiltInPageSize]);
    if (!escaped || !body)
        return;
    HtmlEscape(path, escaped.get());
    snprintf(body.get(), CWebResponseWriter::kBuiltInPageSize, "<h1>Error 404 - page not found</h1>%s was not found", escaped.get());
    BuildBuiltInPage(404, "Page not found", body.get(), nullptr);
}

bool CWebSession::BuildErrorPage(int status, const char* detail)
{
    // The detail is cut to 255 characters. The escaped buffer has six bytes for each, the length
    // of "&quot;", and the body adds 128 for the heading.
    char cut[256];
    char escaped[sizeof cut * 6];
    char body[sizeof escaped + 128];
    snprintf(cut, sizeof cut, "%s", detail ? detail : "");
    HtmlEscape(cut, escaped);
    const char* statusText = CWebResponseWriter::StatusText(status);
    snprintf(body, sizeof body, "<h1>Error %d - %s</h1>%s", status, statusText, escaped);
    if (!BuildBuiltInPage(status, statusText, body, "Connection: close"))
        return false;
    m_closeAfterAnswer = true;
    // Starts sending itself, because this answer is built outside AnswerRequest, which does so for
    // the others.
    m_writer.StartSending(true, nullptr);
    return true;
}

int CWebSession::SendDownload(const char* path)
{
    char file[CWebDownload::kPathSize];
    if (!CWebDownload::FilePath(m_application, path, file, sizeof file))
        return 0;
    const CHtmlObject* object = m_loader ? m_loader->GetObject(m_sessionNumber, file, 1) : nullptr;
    if (!object)
        return 0;
    m_currentObject = object;
    // Makes AnswerRequest prepare the file to follow the rendered template. The header below gets
    // no length field, as the answer is chunked.
    m_streaming = true;
    m_writer.Output().Free();
    object->Render(*this);
    m_writer.AddHeader(200, nullptr, true, object->GetContentType(), nullptr, object->GetModTime());
    return 1;
}

const char* CWebSession::GetVariable(const char* name)
{
    // The account page's and the wizard's names first, then the console's.
    if (const char* value = m_accountCommands.GetVariable(name ? name : ""))
        return value;
    if (const char* value = m_wizardCommands.GetVariable(name ? name : ""))
        return value;
    return m_variables.GetVariable(name);
}

int CWebSession::IsTrue(const char* name)
{
    // Negative means unknown, while 0 is a real "false" that ends the search: if the wizard gives
    // 0, m_variables is not asked.
    int truth = m_accountCommands.IsTrue(name ? name : "");
    if (truth < 0)
        truth = m_wizardCommands.IsTrue(name ? name : "");
    if (truth >= 0)
        return truth > 0 ? 1 : 0;
    return m_variables.IsTrue(name);
}

void CWebSession::Exec(const char* name)
{
    // The first set that knows the command ends the search, so a command runs in one set only.
    if (m_accountCommands.Exec(name ? name : "") || m_wizardCommands.Exec(name ? name : ""))
        return;
    m_commands.Exec(name ? name : "");
}

void CWebSession::SetProxyStats(const ProxyStatusRow& row)
{
    // Stored before rendering, because the row template reads the values back through GetVariable
    // and IsTrue.
    m_variables.SetProxyStats(row);
    RenderRowTemplate(m_commands.ProxyRowTemplate());
}

void CWebSession::SetSessionEntry(const SessionStatusRow& row)
{
    m_variables.SetSessionEntry(row);
    RenderRowTemplate(m_commands.SessionRowTemplate());
    // Cleared after the row, so that the rest of the page does not see the last session's values.
    m_variables.ClearSessionEntry();
}

void CWebSession::RenderRowTemplate(const CHtmlObject* object)
{
    // Without a row template the row adds nothing to the page.
    if (object)
        object->RenderRowTemplate(*this);
}

char* CWebSession::AppendOutput(size_t length, int textFlag)
{
    return m_writer.AppendOutput(length, textFlag);
}
