#include "web/WebSession.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <openssl/rand.h>
#include <strings.h>

#include "config/ServiceSettings.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/MD5.h"
#include "runtime/PropertyStore.h"
#include "runtime/TextUtil.h"
#include "web/DigestAuth.h"
#include "web/HtmlObject.h"
#include "web/HtmlObjectLoader.h"
#include "web/HttpText.h"
#include "web/WebApplication.h"
#include "web/WebServices.h"

namespace {

constexpr char kUnauthorizedPage[] = "unauth.html";
constexpr char kMainPage[] = "main.html";
// What the sign-in page ("unauth.html") loads besides itself: served without
// credentials so that the page renders styled. Nothing else is public.
constexpr const char* kSignInAssets[] = {"quillarch.css", "favicon.ico"};
constexpr char kWizardPage[] = "wizardhost.html";
// No page of the console may be shown inside another site's frame, where a
// click could be steered onto its buttons.
constexpr char kFrameHeaders[] = "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
constexpr char kLengthPlaceholder[] = "*******";
constexpr size_t kLengthFieldSize = sizeof kLengthPlaceholder - 1;
constexpr char kEndMarker[] = "0\r\n\r\n";
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr int kChunkPrefixSize = 8;
constexpr double kHeaderEntropy = 0.05;
constexpr size_t kBuiltInPageSize = 4096;
constexpr size_t kLogTextSize = 16384;
// Reads of one readiness before the loop turns to other connections.
constexpr int kReadRounds = 64;
// Bytes handed to the channel at a time.
constexpr size_t kWriteSlice = 16384;

std::atomic<int> s_requestTimeMs{CWebSession::kRequestTimeMs};

const struct {
    const char* suffix;
    int code;
} kDownloads[] = {
    {"qxcap.txt", CWebSession::kDownloadCapture},
    {"qxlog.txt", CWebSession::kDownloadLog},
    {"readme.txt", CWebSession::kDownloadReadme},
    {"relnotes.txt", CWebSession::kDownloadRelnotes},
};

std::atomic<int64_t (*)()> s_clock{nullptr};

int64_t CurrentTime()
{
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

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

const char* LastSegment(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

CWebSession::CWebSession(CWebServices* services, IWebApplication* application, const CInetAddress& peer,
                         CTcpSocket* socket, uint32_t sessionNumber)
    : m_services(services),
      m_application(application),
      m_loader(services->GetObjectLoader()),
      m_sessionNumber(sessionNumber)
{
    m_peer.Assign(peer);
    CPropertyStore* properties = application ? application->GetProperties() : nullptr;
    m_tls = properties && ReadWebServerSettings(*properties).ssl != 0;
    m_connection.Open(application ? application->GetChannelOwner() : nullptr, socket, m_tls, m_peer);
}

CWebSession::~CWebSession()
{
    if (m_streamFile)
        fclose(m_streamFile);
    m_output.Free();
    if (m_loader)
        m_loader->ReleaseSessionObjects(m_sessionNumber);
}

void CWebSession::SetRequestTimeForTesting(int milliseconds)
{
    s_requestTimeMs.store(milliseconds > 0 ? milliseconds : kRequestTimeMs);
}

void CWebSession::SetClockForTesting(int64_t (*clock)())
{
    s_clock.store(clock);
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

bool CWebSession::BuildAnswer(const char* path)
{
    if (IsSignInAsset(path) && m_request.GetMethod() != kMethodPost)
        return SendPage(path, 200, nullptr) != 0;
    if (!CheckAuthorization()) {
        if (m_request.KeepAlive())
            m_request.SetKeepAliveSeconds(kUnauthorizedKeepAliveSeconds);
        return SendUnauthorized() != 0;
    }
    if (GetDownloadType(path) != kDownloadNone)
        return SendDownload(path) != 0;
    if (!IsSafePageName(path)) {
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
    if (m_keepAliveSeconds > kMaxKeepAliveSeconds)
        m_keepAliveSeconds = kMaxKeepAliveSeconds;
    if (m_keepAliveSeconds < 0)
        m_keepAliveSeconds = 0;
    m_idleWaitMs = m_keepAliveWait ? 1000 * m_keepAliveSeconds : kEmptyWaits * kEmptyWaitMs;
    m_requestStarted = false;
    m_closeAfterAnswer = false;
    m_endWithoutAnswer = false;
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
        if (count == CWebConnection::kNothingWaiting)
            return ReadResult::Wait;
        if (count < 0)
            return ReadResult::Close;
        m_requestStarted = true;
        if (count == 0)
            continue;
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
            FinishRequest();
            if (!DropUnansweredMethod())
                return ReadResult::Request;
        }
    }
    return ReadResult::More;
}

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
    if (m_request.GetRefusal() == CHttpRequest::Refusal::OutOfMemory)
        return ReadResult::Close;
    return BuildErrorPage(400, CHttpRequest::RefusalText(m_request.GetRefusal())) ? ReadResult::Reply
                                                                                   : ReadResult::Close;
}

void CWebSession::FinishRequest()
{
    m_request.Finish();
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
    if (m_request.ReceivedBytes() > 0) {
        Log(LOG_DEBUG, "Incomplete or malformed HTTP request received from %s", GetPeerText());
        return BuildErrorPage(408, "The request did not arrive in time.");
    }
    if (m_keepAliveWait && !m_requestStarted)
        Log(LOG_DEBUG, "Keep-alive of %d seconds expired for %s", m_keepAliveSeconds, GetPeerText());
    return false;
}

void CWebSession::AnswerRequest()
{
    if (m_wizardMode < 0)
        m_wizardMode = m_application && m_application->HasNoServices() ? 1 : 0;
    m_commands.BeginRequest();
    m_currentObject = nullptr;
    m_streaming = false;
    m_staleNonce = false;
    char path[kPathSize];
    snprintf(path, sizeof path, "%s", m_request.GetPath());
    if (!path[0] || strcmp(path, "/") == 0)
        snprintf(path, sizeof path, "%s", m_wizardMode ? kWizardPage : kMainPage);
    if (!CheckAccess()) {
        m_output.Free();
        m_loader->ReleaseSessionObjects(m_sessionNumber);
        m_endWithoutAnswer = true;
        return;
    }
    if (m_request.GetHost()[0])
        m_services->SetLastHost(m_request.GetHost());
    if (!BuildAnswer(path)) {
        m_request.SetKeepAlive(false);
        SendNotFound(path);
    }
    bool stream = false;
    if (m_request.GetMethod() == kMethodHead)
        KeepHeaderOnly();
    else if (m_streaming)
        stream = PrepareStream();
    m_loader->ReleaseSessionObjects(m_sessionNumber);
    m_currentObject = nullptr;
    m_sendingStream = stream;
    StartSending(true);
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
    RAND_add(m_request.HeaderBytes(), m_request.HeaderLength(), kHeaderEntropy);
}

int CWebSession::CheckAccess()
{
    if (m_services->IsAddressAllowed(m_peer))
        return 1;
    Log(LOG_ERROR, "HTTP session for %s terminated due to access control restriction", GetPeerText());
    return 0;
}

int CWebSession::CheckAuthorization()
{
    const DigestParams& digest = m_request.GetDigest();
    if (!m_request.HasAuthorization() || !digest.username)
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
                       withQop ? "auth" : "", CHttpRequest::MethodName(m_request.GetMethod()), digest.uri, expected);
    // A browser that comes back after a restart of the web server answers
    // with a nonce and opaque value of the earlier run: when its digest
    // proves the account, the answer is stale, so that it retries with the
    // fresh nonce instead of asking the operator to sign in again.
    bool digestRight = strcmp(digest.uri, m_request.GetTarget()) == 0 && SameDigest(expected, digest.response);
    if (digest.opaque && strcmp(digest.opaque, opaque) != 0) {
        m_staleNonce = digestRight;
        return 0;
    }
    CNonceTable& nonces = m_services->Nonces();
    CNonceTable::Check check = nonces.Look(digest.nonce, CurrentTime());
    if (check != CNonceTable::Check::Valid) {
        m_staleNonce = check == CNonceTable::Check::Stale || (check == CNonceTable::Check::Unknown && digestRight);
        return 0;
    }
    if (strcmp(digest.uri, m_request.GetTarget()) != 0)
        return 0;
    if (!SameDigest(expected, digest.response)) {
        Log(LOG_ERROR, "Authentication failed %s", GetPeerText());
        return 0;
    }
    // Only a request whose digest is right uses up its (nc, cnonce) pair.
    check = nonces.Consume(digest.nonce, withQop ? digest.nc : "", withQop ? digest.cnonce : "", CurrentTime());
    if (check == CNonceTable::Check::Replayed) {
        Log(LOG_ERROR, "Authentication replay refused %s", GetPeerText());
        return 0;
    }
    if (check != CNonceTable::Check::Valid) {
        m_staleNonce = check == CNonceTable::Check::Stale;
        return 0;
    }
    return 1;
}

int CWebSession::SendUnauthorized()
{
    char nonce[CNonceTable::kNonceSize];
    if (!m_services->Nonces().Issue(nonce, CurrentTime())) {
        Log(LOG_ERROR, "HTTP service could not make a nonce for %s", GetPeerText());
        return 0;
    }
    char user[CWebServices::kAccountTextSize];
    char ha1[MD5::kHexDigestSize];
    char opaque[MD5::kHexDigestSize];
    m_services->GetDigestAccount(user, ha1, opaque);
    char challenge[512];
    snprintf(challenge, sizeof challenge,
             "WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\"%s",
             CWebServices::kRealm, nonce, opaque, m_staleNonce ? ", stale=TRUE" : "");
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

const char* CWebSession::StatusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 304:
        return "Unchanged";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 500:
        return "Server Error";
    case 501:
        return "Not Implemeted";
    default:
        return "no description";
    }
}

const char* CWebSession::ContentTypeLine(int contentType)
{
    switch (contentType) {
    case kTypeHtml:
        return "Content-Type: text/html\r\n";
    case kTypeDownload:
        return "Content-Type: text/plain; charset=us-ascii\r\n";
    case kTypeCss:
        return "Content-Type: text/css\r\n";
    case kTypeGif:
        return "Content-Type: image/gif\r\n";
    case kTypeIco:
        return "Content-Type: image/x-icon\r\n";
    default:
        return "Content-Type: application/octet-stream\r\n";
    }
}

int CWebSession::GetDownloadType(const char* path)
{
    for (const auto& download : kDownloads)
        if (EndsWith(path, download.suffix, static_cast<int>(strlen(download.suffix)), 0))
            return download.code;
    return kDownloadNone;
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
    for (const char* c = name; *c; ++c)
        if (*c == '\\' || *c == ':' || *c == '%' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            return false;
    return true;
}

void CWebSession::AddResponseHeader(int status, const char* extraHeader, bool chunked, int contentType,
                                    size_t* lengthField, int64_t modificationTime)
{
    auto* piece = new (std::nothrow) HttpOutputChunk();
    if (!piece || !piece->Allocate(kHeaderPieceSize)) {
        delete piece;
        return;
    }
    char now[64];
    char modified[64];
    FormatHttpDate(CurrentTime(), now, sizeof now);
    FormatHttpDate(modificationTime, modified, sizeof modified);
    int length = snprintf(piece->data, kHeaderPieceSize,
                          "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: Quillarch/%s\r\n%s%s\r\n", status, StatusText(status),
                          now, CWebServices::kServerVersion, ContentTypeLine(contentType),
                          chunked ? "Transfer-Encoding: chunked" : "Content-length: *******");
    if (lengthField && !chunked && length > 0)
        *lengthField = static_cast<size_t>(strstr(piece->data, kLengthPlaceholder) - piece->data);
    size_t used = length > 0 ? static_cast<size_t>(length) : 0;
    if (used < kHeaderPieceSize) {
        int more = snprintf(piece->data + used, kHeaderPieceSize - used,
                            "Last-modified: %s\r\nExpires: %s\r\nCache-Control: no-cache\r\n%s%s%s\r\n", modified, now,
                            kFrameHeaders, extraHeader ? extraHeader : "", extraHeader ? "\r\n" : "");
        used += more > 0 ? static_cast<size_t>(more) : 0;
    }
    piece->length = used < kHeaderPieceSize ? used : kHeaderPieceSize - 1;
    piece->textFlag = 1;
    m_output.Prepend(piece);
}

void CWebSession::SetContentLength(size_t lengthField)
{
    HttpOutputChunk* header = m_output.First();
    if (!header || lengthField + kLengthFieldSize > header->length ||
        memcmp(header->data + lengthField, kLengthPlaceholder, kLengthFieldSize) != 0)
        return;
    char digits[32];
    snprintf(digits, sizeof digits, "%-7zu", m_output.LengthAfterFirst());
    memcpy(header->data + lengthField, digits, kLengthFieldSize);
}

int CWebSession::CheckNotModified(const CHtmlObject* object, int status, int contentType, int64_t since)
{
    if (status != 200 || since == 0 || since == -1)
        return status;
    if (contentType != kTypeCss && contentType != kTypeGif && contentType != kTypeIco)
        return status;
    if (object->GetModTime() > since)
        return status;
    m_output.Free();
    Log(LOG_VERBOSE, "Returning no-change response for up-to-date '%s'", object->GetName());
    return 304;
}

int CWebSession::SendPage(const char* name, int status, const char* extraHeader)
{
    const CHtmlObject* object = m_loader ? m_loader->GetObject(m_sessionNumber, name, 0) : nullptr;
    if (!object)
        return 0;
    m_currentObject = object;
    m_output.Free();
    object->Render(*this);
    if (m_output.LengthAfterFirst() + (m_output.First() ? m_output.First()->length : 0) > kMaxCountedBody) {
        Log(LOG_ERROR, "HTTP answer '%s' too large for %s", name, GetPeerText());
        m_output.Free();
        return BuildBuiltInPage(500, "Server Error", "The page is too large to be sent.", nullptr) ? 1 : 0;
    }
    status = CheckNotModified(object, status, object->GetContentType(), m_request.GetIfModifiedSince());
    size_t lengthField = 0;
    AddResponseHeader(status, extraHeader, false, object->GetContentType(), &lengthField, object->GetModTime());
    SetContentLength(lengthField);
    return 1;
}

bool CWebSession::BuildBuiltInPage(int status, const char* title, const char* body, const char* extraHeader)
{
    m_output.Free();
    m_currentObject = nullptr;
    char* text = AppendOutput(kBuiltInPageSize, 1);
    if (!text)
        return false;
    int length = snprintf(text, kBuiltInPageSize, "<html><head><title>%s</title></head><body>%s</body></html>\n",
                          title, body);
    m_output.First()->length = length > 0 && static_cast<size_t>(length) < kBuiltInPageSize
                                   ? static_cast<size_t>(length)
                                   : kBuiltInPageSize - 1;
    size_t lengthField = 0;
    AddResponseHeader(status, extraHeader, false, kTypeHtml, &lengthField, 0);
    SetContentLength(lengthField);
    return true;
}

void CWebSession::SendNotFound(const char* path)
{
    size_t escapedLength = HtmlEscapedLength(path);
    std::unique_ptr<char[]> escaped(new (std::nothrow) char[escapedLength + 1]);
    std::unique_ptr<char[]> body(new (std::nothrow) char[kBuiltInPageSize]);
    if (!escaped || !body)
        return;
    HtmlEscape(path, escaped.get());
    snprintf(body.get(), kBuiltInPageSize, "<h1>Error 404 - page not found</h1>%s was not found", escaped.get());
    BuildBuiltInPage(404, "Page not found", body.get(), nullptr);
}

bool CWebSession::BuildErrorPage(int status, const char* detail)
{
    char cut[256];
    char escaped[sizeof cut * 6];
    char body[sizeof escaped + 128];
    snprintf(cut, sizeof cut, "%s", detail ? detail : "");
    HtmlEscape(cut, escaped);
    snprintf(body, sizeof body, "<h1>Error %d - %s</h1>%s", status, StatusText(status), escaped);
    if (!BuildBuiltInPage(status, StatusText(status), body, "Connection: close"))
        return false;
    m_closeAfterAnswer = true;
    m_sendingStream = false;
    StartSending(true);
    return true;
}

bool CWebSession::DownloadPath(int download, char* out, size_t size)
{
    out[0] = '\0';
    if (!m_application)
        return false;
    switch (download) {
    case kDownloadCapture:
        return m_application->GetCaptureFilePath(out, size) != 0 && out[0];
    case kDownloadLog:
        return m_application->GetLogFilePath(out, size) != 0 && out[0];
    case kDownloadReadme:
        snprintf(out, size, "readme.txt");
        return m_application->ResolvePath(out, size) != 0;
    case kDownloadRelnotes:
        snprintf(out, size, "release.txt");
        return m_application->ResolvePath(out, size) != 0;
    default:
        return false;
    }
}

int CWebSession::SendDownload(const char* path)
{
    char file[kPathSize];
    if (!DownloadPath(GetDownloadType(path), file, sizeof file))
        return 0;
    const CHtmlObject* object = m_loader ? m_loader->GetObject(m_sessionNumber, file, 1) : nullptr;
    if (!object)
        return 0;
    m_currentObject = object;
    m_streaming = true;
    m_output.Free();
    object->Render(*this);
    AddResponseHeader(200, nullptr, true, object->GetContentType(), nullptr, object->GetModTime());
    return 1;
}

bool CWebSession::PrepareStream()
{
    HttpOutputChunk* header = m_output.First();
    HttpOutputChunk* stream = header ? header->next : nullptr;
    if (!stream || !m_currentObject || stream->capacity < static_cast<size_t>(kStreamPieceSize))
        return false;
    m_streamPiece.reset(m_output.Unlink(stream));
    snprintf(m_streamPath, sizeof m_streamPath, "%s", m_currentObject->GetPath());
    m_streamOpened = false;
    m_streamEnded = false;
    return true;
}

void CWebSession::KeepHeaderOnly()
{
    HttpOutputChunk* header = m_output.First();
    if (!header)
        return;
    std::unique_ptr<HttpOutputChunk> kept(m_output.Unlink(header));
    m_output.Free();
    m_output.Append(kept.release());
}

void CWebSession::StartSending(bool showHeader)
{
    HttpOutputChunk* first = m_output.First();
    m_sendPiece = first;
    m_sendOffset = 0;
    if (!first)
        return;
    if (LogLevel() >= LOG_VERBOSE) {
        if (showHeader)
            Log(LOG_VERBOSE, "HTTP response header: %.*s", static_cast<int>(first->length), first->data);
        else
            Log(LOG_VERBOSE, "HTTP response header: (chunked data not shown)");
    }
    RAND_add(first->data, static_cast<int>(first->length), kHeaderEntropy);
}

bool CWebSession::TakeWriteProgress()
{
    bool progress = m_writeProgress;
    m_writeProgress = false;
    return progress;
}

CWebSession::WriteResult CWebSession::OnWritable()
{
    for (;;) {
        int before = m_connection.HeldOutput();
        int held = m_connection.Flush();
        if (held < 0)
            return WriteResult::Failed;
        if (held < before)
            m_writeProgress = true;
        if (held > 0)
            return WriteResult::Wait;
        if (m_services->IsStopping())
            return WriteResult::Failed;
        if (m_sendPiece && m_sendOffset >= m_sendPiece->length) {
            m_sendPiece = m_sendPiece == m_streamPiece.get() ? nullptr : m_sendPiece->next;
            m_sendOffset = 0;
        }
        if (!m_sendPiece) {
            bool failed = false;
            if (!m_sendingStream || !NextStreamPiece(&failed)) {
                CloseStream();
                m_output.Free();
                return failed ? WriteResult::Failed : WriteResult::Done;
            }
            continue;
        }
        size_t left = m_sendPiece->length - m_sendOffset;
        // A bounded amount goes to the channel at a time, so that a TLS
        // connection never holds a whole large piece enciphered.
        int give = static_cast<int>(left < kWriteSlice ? left : kWriteSlice);
        int taken = m_connection.WriteAvailable(m_sendPiece->data + m_sendOffset, give);
        if (taken < 0)
            return WriteResult::Failed;
        if (taken == 0)
            return WriteResult::Wait;
        m_writeProgress = true;
        m_sendOffset += static_cast<size_t>(taken);
    }
}

bool CWebSession::NextStreamPiece(bool* failed)
{
    if (!m_streamPiece || m_streamEnded)
        return false;
    if (!m_streamOpened) {
        m_streamOpened = true;
        m_streamFile = fopen(m_streamPath, "rb");
        // A file that cannot be opened after the header went out ends the
        // connection without the end marker.
        if (!m_streamFile) {
            *failed = true;
            return false;
        }
    }
    HttpOutputChunk& piece = *m_streamPiece;
    size_t count = ReadStreamChunk(piece.data + kChunkPrefixSize);
    if (count == 0) {
        fclose(m_streamFile);
        m_streamFile = nullptr;
        memcpy(piece.data, kEndMarker, sizeof kEndMarker - 1);
        piece.length = sizeof kEndMarker - 1;
        m_streamEnded = true;
    } else {
        // Room for any size_t, so that no build warns; the count takes six digits.
        char prefix[32];
        snprintf(prefix, sizeof prefix, "%06zX\r\n", count);
        memcpy(piece.data, prefix, kChunkPrefixSize);
        piece.data[kChunkPrefixSize + count] = '\r';
        piece.data[kChunkPrefixSize + count + 1] = '\n';
        piece.length = count + 10;
    }
    m_sendPiece = &piece;
    m_sendOffset = 0;
    return true;
}

size_t CWebSession::ReadStreamChunk(char* data)
{
    // The file is read in text mode: each CR LF arrives as LF.
    size_t count = 0;
    int c = 0;
    while (count < static_cast<size_t>(kChunkDataSize) && (c = fgetc(m_streamFile)) != EOF) {
        if (c == '\r') {
            int following = fgetc(m_streamFile);
            if (following == '\n')
                c = '\n';
            else if (following != EOF)
                ungetc(following, m_streamFile);
        }
        data[count++] = static_cast<char>(c);
    }
    return count;
}

void CWebSession::CloseStream()
{
    if (m_streamFile)
        fclose(m_streamFile);
    m_streamFile = nullptr;
    m_streamPiece.reset();
    m_sendingStream = false;
    m_sendPiece = nullptr;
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
    int truth = m_accountCommands.IsTrue(name ? name : "");
    if (truth < 0)
        truth = m_wizardCommands.IsTrue(name ? name : "");
    if (truth >= 0)
        return truth > 0 ? 1 : 0;
    return m_variables.IsTrue(name);
}

void CWebSession::Exec(const char* name)
{
    if (m_accountCommands.Exec(name ? name : "") || m_wizardCommands.Exec(name ? name : ""))
        return;
    m_commands.Exec(name ? name : "");
}

void CWebSession::SetProxyStats(const ProxyStatusRow& row)
{
    m_variables.SetProxyStats(row);
    RenderRowTemplate(m_commands.ProxyRowTemplate());
}

void CWebSession::SetSessionEntry(const SessionStatusRow& row)
{
    m_variables.SetSessionEntry(row);
    RenderRowTemplate(m_commands.SessionRowTemplate());
    m_variables.ClearSessionEntry();
}

void CWebSession::RenderRowTemplate(const CHtmlObject* object)
{
    if (object)
        object->RenderRowTemplate(*this);
}

char* CWebSession::AppendOutput(size_t length, int textFlag)
{
    auto* piece = new (std::nothrow) HttpOutputChunk();
    if (!piece || !piece->Allocate(length + 1)) {
        delete piece;
        return nullptr;
    }
    memset(piece->data, 0, length + 1);
    piece->length = length;
    piece->textFlag = textFlag;
    m_output.Append(piece);
    return piece->data;
}
