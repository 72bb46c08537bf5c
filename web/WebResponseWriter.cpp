/*
 * Builds an answer as a list of pieces and sends it in as many steps as the socket needs. Body
 * pieces are appended first and the header is then put in front, so that its length field can be
 * filled in from what follows it. StartSending sets a cursor of piece and offset at the head of
 * the list; OnWritable moves it on and, past the last list piece, asks the download for more. The
 * list has to stay as it is while the cursor points into it; EndSending frees it when no piece is
 * left.
 */
#include "web/WebResponseWriter.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/rand.h>

#include "runtime/LogLevel.h"
#include "web/HtmlObject.h"
#include "web/HttpText.h"
#include "web/WebClock.h"
#include "web/WebConnection.h"
#include "web/WebDownload.h"
#include "web/WebServices.h"

namespace {

// No page of the console may be shown inside another site's frame, where a
// click could be steered onto its buttons.
constexpr char kFrameHeaders[] = "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
// SetContentLength overwrites this text in place, so its width must agree with the asterisks in
// AddHeader's format and with the width in "%-7zu".
constexpr char kLengthPlaceholder[] = "*******";
constexpr size_t kLengthFieldSize = sizeof kLengthPlaceholder - 1;
// Bytes handed to the channel at a time.
constexpr size_t kWriteSlice = 16384;

}  // namespace

CWebResponseWriter::CWebResponseWriter(CWebServices* services, CWebConnection& connection)
    : m_services(services), m_connection(connection)
{
}

char* CWebResponseWriter::AppendOutput(size_t length, int textFlag)
{
    auto* piece = new (std::nothrow) HttpOutputChunk();
    if (!piece || !piece->Allocate(length + 1)) {
        delete piece;
        return nullptr;
    }
    memset(piece->data, 0, length + 1);
    // The extra zero byte is not counted and so not sent. A caller that fills less than length has
    // to lower the piece's length, as BuildBuiltInPage does, or the zeros go out with the text.
    piece->length = length;
    piece->textFlag = textFlag;
    m_output.Append(piece);
    return piece->data;
}

void CWebResponseWriter::AddHeader(int status, const char* extraHeader, bool chunked, int contentType,
                                   size_t* lengthField, int64_t modificationTime)
{
    auto* piece = new (std::nothrow) HttpOutputChunk();
    if (!piece || !piece->Allocate(kHeaderPieceSize)) {
        delete piece;
        return;
    }
    char now[64];
    char modified[64];
    FormatHttpDate(WebClockNow(), now, sizeof now);
    FormatHttpDate(modificationTime, modified, sizeof modified);
    // The content-type line brings its own line end, which is why no break stands between the last
    // two fields of the format.
    int length = snprintf(piece->data, kHeaderPieceSize,
                          "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: Quillarch/%s\r\n%s%s\r\n", status, StatusText(status),
                          now, CWebServices::kServerVersion, ContentTypeLine(contentType),
                          chunked ? "Transfer-Encoding: chunked" : "Content-length: *******");
    if (lengthField && !chunked && length > 0)
        *lengthField = static_cast<size_t>(strstr(piece->data, kLengthPlaceholder) - piece->data);
    size_t used = length > 0 ? static_cast<size_t>(length) : 0;
    if (used < kHeaderPieceSize) {
        // Expires repeats the Date value, so the answer is already stale when it arrives. An extra
        // header is passed without its line end, which is added here; the last line break makes
        // the empty line that ends the header.
        int more = snprintf(piece->data + used, kHeaderPieceSize - used,
                            "Last-modified: %s\r\nExpires: %s\r\nCache-Control: no-cache\r\n%s%s%s\r\n", modified, now,
                            kFrameHeaders, extraHeader ? extraHeader : "", extraHeader ? "\r\n" : "");
        used += more > 0 ? static_cast<size_t>(more) : 0;
    }
    // snprintf returns the length the text would have had, not what fitted: 200 bytes followed by
    // a wish for 1900 makes 2100, which is cut to the 2047 characters really in the piece.
    piece->length = used < kHeaderPieceSize ? used : kHeaderPieceSize - 1;
    piece->textFlag = 1;
    m_output.Prepend(piece);
}

void CWebResponseWriter::SetContentLength(size_t lengthField)
{
    HttpOutputChunk* header = m_output.First();
    // The placeholder is compared before it is overwritten. If AddHeader got no memory, the first
    // piece is body text, and it must stay untouched.
    if (!header || lengthField + kLengthFieldSize > header->length ||
        memcmp(header->data + lengthField, kLengthPlaceholder, kLengthFieldSize) != 0)
        return;
    // Padding on the right keeps the header's size: a body of 1234 bytes gives "1234" and three
    // spaces over the seven asterisks. HTTP permits blanks after a header value. The copy leaves
    // out the terminating zero.
    char digits[32];
    snprintf(digits, sizeof digits, "%-7zu", m_output.LengthAfterFirst());
    memcpy(header->data + lengthField, digits, kLengthFieldSize);
}

bool CWebResponseWriter::BuildBuiltInPage(int status, const char* title, const char* body, const char* extraHeader)
{
    // Whatever was rendered before is dropped, so an error page can replace a half-built answer.
    m_output.Free();
    char* text = AppendOutput(kBuiltInPageSize, 1);
    if (!text)
        return false;
    int length = snprintf(text, kBuiltInPageSize, "<html><head><title>%s</title></head><body>%s</body></html>\n",
                          title, body);
    // The piece was made with the full room of 4096 bytes; a page of 300 characters must count as
    // 300, or zeros would be sent and counted. This has to come before AddHeader, after which
    // First() is the header.
    m_output.First()->length = length > 0 && static_cast<size_t>(length) < kBuiltInPageSize
                                   ? static_cast<size_t>(length)
                                   : kBuiltInPageSize - 1;
    size_t lengthField = 0;
    AddHeader(status, extraHeader, false, CHtmlObject::kTypeHtml, &lengthField, 0);
    SetContentLength(lengthField);
    return true;
}

void CWebResponseWriter::KeepHeaderOnly()
{
    HttpOutputChunk* header = m_output.First();
    if (!header)
        return;
    // Unlinking first saves the header from Free. Its length field is not touched, so a length
    // filled in earlier still tells the size of the dropped body, as an answer to HEAD should.
    std::unique_ptr<HttpOutputChunk> kept(m_output.Unlink(header));
    m_output.Free();
    m_output.Append(kept.release());
}

void CWebResponseWriter::StartSending(bool showHeader, CWebDownload* download)
{
    m_download = download;
    HttpOutputChunk* first = m_output.First();
    m_sendPiece = first;
    m_sendOffset = 0;
    if (!first)
        return;
    if (m_services->LogLevel() >= LOG_VERBOSE) {
        if (showHeader)
            m_services->Log(LOG_VERBOSE, "HTTP response header: %.*s", static_cast<int>(first->length), first->data);
        else
            m_services->Log(LOG_VERBOSE, "HTTP response header: (chunked data not shown)");
    }
    RAND_add(first->data, static_cast<int>(first->length), kHeaderEntropy);
}

bool CWebResponseWriter::TakeWriteProgress()
{
    bool progress = m_writeProgress;
    m_writeProgress = false;
    return progress;
}

CWebResponseWriter::WriteResult CWebResponseWriter::OnWritable()
{
    for (;;) {
        // Bytes the connection still holds come before anything new in the answer, so they are
        // flushed first, and while some remain no further piece is touched.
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
        // An empty piece also passes here, since offset 0 already reaches length 0. A download's
        // stream piece is not followed through its next pointer; clearing the cursor makes the
        // step below ask for the next one.
        if (m_sendPiece && m_sendOffset >= m_sendPiece->length) {
            bool streamPiece = m_download && m_download->IsStreamPiece(m_sendPiece);
            m_sendPiece = streamPiece ? nullptr : m_sendPiece->next;
            m_sendOffset = 0;
        }
        if (!m_sendPiece) {
            bool failed = false;
            m_sendPiece = m_download ? m_download->NextPiece(&failed) : nullptr;
            m_sendOffset = 0;
            // A null piece means either the end of the answer or a failed download, and only the
            // flag tells them apart. The download is closed in both cases.
            if (!m_sendPiece) {
                EndSending();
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
        // A partial write just moves the offset, and the rest follows in a later round. If the
        // channel takes all it is given, a piece of 40000 bytes goes out as 16384, 16384 and 7232.
        m_sendOffset += static_cast<size_t>(taken);
    }
}

void CWebResponseWriter::EndSending()
{
    if (m_download)
        m_download->Close();
    m_download = nullptr;
    // The cursor may point into the list, so it is cleared along with it.
    m_sendPiece = nullptr;
    m_output.Free();
}

const char* CWebResponseWriter::StatusText(int status)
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

const char* CWebResponseWriter::ContentTypeLine(int contentType)
{
    switch (contentType) {
    case CHtmlObject::kTypeHtml:
        return "Content-Type: text/html\r\n";
    case CHtmlObject::kTypeDownload:
        return "Content-Type: text/plain; charset=us-ascii\r\n";
    case CHtmlObject::kTypeCss:
        return "Content-Type: text/css\r\n";
    case CHtmlObject::kTypeGif:
        return "Content-Type: image/gif\r\n";
    case CHtmlObject::kTypeIco:
        return "Content-Type: image/x-icon\r\n";
    default:
        return "Content-Type: application/octet-stream\r\n";
    }
}
