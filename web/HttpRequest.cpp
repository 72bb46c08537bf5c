/*
 * Collects a request from the bytes a connection reads and turns it into method, path, header
 * values and form fields. Begin clears the previous request, Room and Received then alternate
 * until the request is complete, and Finish cuts the form data into fields. Received parses the
 * header as soon as its end has arrived, because Content-Length decides how many more bytes to
 * await. Lines and header values are cut in place in m_buffer, while path and query live in
 * m_path. A refusal lasts until the next Begin.
 */
#include "web/HttpRequest.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "runtime/TextUtil.h"
#include "web/HttpText.h"

namespace {

// Indexed by the codes of ParseHttpMethod, so both tables must change together.
constexpr const char* kMethodNames[] = {"NONE", "GET", "PUT", "POST", "HEAD", "CONNECT", "TRACE", "PURGE"};

// Form fields whose values are never written to the log.
constexpr const char* kMaskedFields[] = {"HTTPPASS", "PROXYPASSPHRASE", "CONFIGDATA", "CRYPTOOUT"};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Appends text to out (cut at size), keeping *used.
void AppendText(char* out, size_t size, size_t* used, const char* text, size_t length)
{
    if (*used + 1 >= size)
        return;
    // One byte stays reserved for the final zero: with size 8 and 5 used, two characters still
    // fit.
    size_t room = size - 1 - *used;
    if (length > room)
        length = room;
    memcpy(out + *used, text, length);
    *used += length;
    out[*used] = '\0';
}

// The name is not zero-terminated at length, so the lengths are compared first: "HTTPPASS" matches
// in any letter case, "HTTPPASS2" does not.
bool IsMaskedField(const char* name, size_t length)
{
    for (const char* masked : kMaskedFields)
        if (strlen(masked) == length && strncasecmp(name, masked, length) == 0)
            return true;
    return false;
}

}  // namespace

const char* CHttpRequest::RefusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        return "none";
    case Refusal::HeaderTooLarge:
        return "header too large";
    case Refusal::BadContentLength:
        return "bad Content-Length";
    case Refusal::ContentTooLarge:
        return "Content-Length too large";
    case Refusal::NoVersion:
        return "no request line";
    case Refusal::TargetTooLong:
        return "request target too long";
    case Refusal::ZeroByte:
        return "zero byte in header";
    case Refusal::ChunkedBody:
        return "request body in chunks";
    case Refusal::OutOfMemory:
        return "out of memory";
    }
    return "unknown";
}

// m_lines and m_fieldCut keep old entries, which the getters cannot reach while the two counts are
// 0. ParseHeader resets m_keepAliveHeader.
void CHttpRequest::Begin()
{
    m_received = 0;
    m_headerLength = 0;
    m_refusal = Refusal::None;
    m_lineCount = 0;
    m_contentLength = 0;
    m_method = 1;
    m_path[0] = '\0';
    m_target[0] = '\0';
    m_formData = nullptr;
    m_query = nullptr;
    m_fieldCount = 0;
    m_fields[0] = nullptr;
    m_authorization[0] = '\0';
    m_hasAuthorization = false;
    m_expectContinue = false;
    m_digest = DigestParams{};
    m_keepAlive = false;
    m_keepAliveSeconds = 0;
    m_ifModifiedSince = -1;
    m_host[0] = '\0';
    m_hostHeader = nullptr;
    m_origin = nullptr;
}

// Copies the received bytes into a new buffer; on failure the old one stays intact. m_formData and
// m_fields are not moved, so this must not run between Finish and the next Begin.
bool CHttpRequest::Grow(int capacity)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
    if (!buffer)
        return false;
    if (m_received > 0)
        memcpy(buffer.get(), m_buffer.get(), static_cast<size_t>(m_received));
    // Parsed pointers into the old buffer move with the bytes.
    if (m_buffer) {
        char* oldStart = m_buffer.get();
        auto move = [&](const char* pointer) { return pointer ? buffer.get() + (pointer - oldStart) : nullptr; };
        for (int i = 0; i < m_lineCount; ++i)
            m_lines[i] = buffer.get() + (m_lines[i] - oldStart);
        m_hostHeader = move(m_hostHeader);
        m_origin = move(m_origin);
    }
    m_buffer = std::move(buffer);
    m_capacity = capacity;
    return true;
}

char* CHttpRequest::Room(int* size)
{
    if (!m_buffer && !Grow(kInitialSize)) {
        m_refusal = Refusal::OutOfMemory;
        return nullptr;
    }
    // The byte held back here takes the zero that Finish writes after the last byte received.
    if (m_capacity - m_received - 1 < kMinRoom) {
        // Once the header is parsed, one step covers the whole body: a Content-Length of 100000
        // takes the first buffer from 8196 to 8196 + 100000 + 1024 = 109220 bytes. Before that
        // m_contentLength is 0 and the step is 1024.
        int capacity = m_capacity + m_contentLength + kGrowStep;
        // The bounds of header and body keep the buffer bounded.
        int limit = kMaxHeaderBytes + kMaxContentLength + kGrowStep + kMinRoom;
        if (capacity > limit)
            capacity = limit;
        if (capacity <= m_capacity || !Grow(capacity)) {
            m_refusal = capacity <= m_capacity ? Refusal::HeaderTooLarge : Refusal::OutOfMemory;
            return nullptr;
        }
    }
    *size = m_capacity - m_received - 1;
    return m_buffer.get() + m_received;
}

CHttpRequest::State CHttpRequest::Refuse(Refusal refusal)
{
    m_refusal = refusal;
    return State::Refused;
}

CHttpRequest::State CHttpRequest::Received(int count)
{
    if (m_refusal != Refusal::None)
        return State::Refused;
    if (count > 0)
        m_received += count;
    if (m_headerLength == 0) {
        // Only the first kMaxHeaderBytes are searched, so a header that ends beyond them is
        // refused.
        int searched = m_received < kMaxHeaderBytes ? m_received : kMaxHeaderBytes;
        m_headerLength = FindHeaderEnd(m_buffer.get(), searched);
        if (m_headerLength == 0) {
            // The search stops at a zero byte, so the header could never end.
            if (memchr(m_buffer.get(), '\0', static_cast<size_t>(searched)))
                return Refuse(Refusal::ZeroByte);
            return m_received >= kMaxHeaderBytes ? Refuse(Refusal::HeaderTooLarge) : State::NeedMore;
        }
        // Overwrites the last LF of the blank line, so the header becomes a string of its own and
        // the body starts at m_headerLength + 1.
        m_buffer[m_headerLength] = '\0';
        if (!ParseHeader())
            return State::Refused;
    }
    // The 1 counts that LF. For "GET / HTTP/1.1\r\n\r\n" m_headerLength is 17, so a Content-Length
    // of 5 needs 23 bytes in all; after 20 bytes 3 are missing.
    int missing = m_contentLength + m_headerLength + 1 - m_received;
    return missing <= 0 ? State::Complete : State::NeedMore;
}

void CHttpRequest::Finish()
{
    // Bytes beyond the body (a pipelined request) are dropped with the buffer's contents.
    int end = m_headerLength + 1 + m_contentLength;
    if (end > m_received)
        end = m_received;
    m_buffer[end] = '\0';
    // Method 3 is POST; the others use the query, which is null when the target has no question
    // mark.
    if (m_method == 3)
        m_formData = m_buffer.get() + m_headerLength + 1;
    else
        m_formData = m_query;
    // A raw zero byte in the body ends the form data where it stands.
    bool rawZero = m_method == 3 && m_formData &&
                   strlen(m_formData) < static_cast<size_t>(end - (m_headerLength + 1));
    // Goes in as the size of m_fields and comes back as the number of fields. Splitting precedes
    // decoding, so an encoded ampersand stays data: "a=1%262&b=3" gives "a=1&2" and "b=3".
    int count = kMaxFields + 1;
    if (m_formData)
        SplitFields(m_formData, m_fields, &count, "&");
    else
        count = 0;
    m_fieldCount = count;
    for (int i = 0; i < m_fieldCount; ++i)
        m_fieldCut[i] = UrlDecode(m_fields[i]);
    // The text ended at the zero, so the field it cut is the last one found. rawZero is measured
    // before SplitFields, while the text is still in one piece.
    if (rawZero && m_fieldCount > 0)
        m_fieldCut[m_fieldCount - 1] = true;
}

bool CHttpRequest::FieldCutAtZero(int index) const
{
    return index >= 0 && index < m_fieldCount && m_fieldCut[index];
}

const char* CHttpRequest::GetField(int index) const
{
    return index >= 0 && index < m_fieldCount ? m_fields[index] : nullptr;
}

const char* CHttpRequest::FindField(const char* prefix) const
{
    size_t length = strlen(prefix);
    for (int i = 0; i < m_fieldCount; ++i)
        if (strncmp(m_fields[i], prefix, length) == 0)
            return m_fields[i];
    return nullptr;
}

const char* CHttpRequest::FieldValue(const char* name) const
{
    size_t length = strlen(name);
    // The "=" must follow the name directly, so a search for "ID" passes over "IDX=1".
    for (int i = 0; i < m_fieldCount; ++i)
        if (strncmp(m_fields[i], name, length) == 0 && m_fields[i][length] == '=')
            return m_fields[i] + length + 1;
    return nullptr;
}

const char* CHttpRequest::GetLine(int index) const
{
    return index >= 0 && index < m_lineCount ? m_lines[index] : nullptr;
}

// Finds a LF followed by an empty CR LF line and returns the offset of the second LF. That is at
// least 2, so 0 can mean not found. A zero byte ends the search.
int CHttpRequest::FindHeaderEnd(const char* buffer, int received)
{
    for (int i = 0; i + 2 < received && buffer[i]; ++i)
        if (buffer[i] == '\n' && buffer[i + 1] == '\r' && buffer[i + 2] == '\n')
            return i + 2;
    return 0;
}

// Compares prefixes in any letter case; no name here begins another, so the table's order does not
// matter. An unknown word gives 0 and is not refused here.
int CHttpRequest::ParseHttpMethod(const char* text)
{
    static const struct {
        const char* name;
        int code;
    } order[] = {{"GET", 1}, {"POST", 3}, {"PUT", 2}, {"HEAD", 4}, {"CONNECT", 5}, {"TRACE", 6}, {"PURGE", 7}};
    for (const auto& entry : order)
        if (strncasecmp(text, entry.name, strlen(entry.name)) == 0)
            return entry.code;
    return 0;
}

const char* CHttpRequest::MethodName(int method)
{
    return method >= 0 && method < 8 ? kMethodNames[method] : kMethodNames[0];
}

bool CHttpRequest::ParseHeader()
{
    char* text = m_buffer.get();
    m_lineCount = 0;
    // Each LF becomes a zero, so the entries of m_lines are separate strings. The CR before it
    // stays until HeaderValue trims the line.
    while (text && *text && m_lineCount < kMaxLines) {
        m_lines[m_lineCount++] = text;
        char* feed = strchr(text, '\n');
        if (feed)
            *feed = '\0';
        text = feed ? feed + 1 : nullptr;
    }
    if (m_lineCount == 0)
        return Refuse(Refusal::NoVersion), false;
    m_method = ParseHttpMethod(m_lines[0]);
    if (!ParseRequestLine(m_lines[0]))
        return false;
    // One flag for each enumerator in ParseHeaderLine; a header added there needs a larger array
    // here.
    bool seen[9] = {};
    m_keepAliveHeader = -1;
    for (int i = 1; i < m_lineCount && m_refusal == Refusal::None; ++i)
        ParseHeaderLine(m_lines[i], seen);
    // "Keep-Alive:" counts only when keep-alive is on.
    if (m_keepAlive && m_keepAliveHeader >= 0)
        m_keepAliveSeconds = m_keepAliveHeader;
    return m_refusal == Refusal::None;
}

// The request line: the method word, the target and the version. The
// target ends at the blank before the last "HTTP/" (any case) of the line;
// a line without one (an HTTP/0.9 request) has an empty target, so the
// default page answers it.
bool CHttpRequest::ParseRequestLine(char* line)
{
    char* end = line + strlen(line);
    char* target = line;
    while (*target && !IsSpace(*target))
        ++target;
    while (IsBlank(*target))
        ++target;
    // Walks back from the end of the line, so a blank or an earlier "HTTP/" inside the target
    // stays part of it. "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1", the path "/a" and the
    // query "b=1".
    char* version = end;
    while (version > target && !(IsBlank(version[-1]) && end - version >= 5 && strncasecmp(version, "HTTP/", 5) == 0))
        --version;
    if (version <= target)
        return true;
    char* targetEnd = version;
    while (targetEnd > target && IsBlank(targetEnd[-1]))
        --targetEnd;
    size_t length = static_cast<size_t>(targetEnd - target);
    if (length >= kPathSize)
        return Refuse(Refusal::TargetTooLong), false;
    memcpy(m_target, target, length);
    m_target[length] = '\0';
    memcpy(m_path, target, length);
    m_path[length] = '\0';
    // The query stays behind the path's end, where its fields are cut.
    if (char* question = strchr(m_path, '?')) {
        *question = '\0';
        // Points into m_path, not m_buffer, so it stays valid when the buffer grows.
        m_query = question + 1;
    }
    return true;
}

// Matches the name, colon included, in any letter case and returns the value without surrounding
// blanks. Trimming writes into the line, so GetLine later shows a matched line without its CR.
char* CHttpRequest::HeaderValue(char* line, const char* name) const
{
    size_t length = strlen(name);
    if (strncasecmp(line, name, length) != 0)
        return nullptr;
    char* value = line + length;
    while (IsBlank(*value))
        ++value;
    char* end = value + strlen(value);
    while (end > value && IsSpace(end[-1]))
        *--end = '\0';
    return value;
}

bool CHttpRequest::ParseContentLength(const char* value)
{
    long long length = 0;
    int digits = 0;
    for (; *value >= '0' && *value <= '9'; ++value, ++digits) {
        length = length * 10 + (*value - '0');
        // Checked after each digit, so length cannot overflow however many digits arrive.
        if (length > kMaxContentLength) {
            m_refusal = Refusal::ContentTooLarge;
            return false;
        }
    }
    // Refuses an empty value, "-1" (no leading digit) and "12 3" (text left over).
    if (digits == 0 || *value) {
        m_refusal = Refusal::BadContentLength;
        return false;
    }
    m_contentLength = static_cast<int>(length);
    return true;
}

// Tries the line against the known headers in one chain; the seen flags let only the first line of
// each kind count. A failure sets m_refusal, which ends the loop in ParseHeader.
void CHttpRequest::ParseHeaderLine(char* line, bool seen[])
{
    enum { kLength, kAuthorization, kConnection, kKeepAlive, kModified, kHost, kOrigin, kTransfer, kExpect };
    char* value = nullptr;
    if (!seen[kLength] && (value = HeaderValue(line, "Content-Length:"))) {
        seen[kLength] = true;
        ParseContentLength(value);
    } else if (!seen[kAuthorization] && (value = HeaderValue(line, "Authorization:"))) {
        seen[kAuthorization] = true;
        // Skips the scheme word; what follows is copied, cut to 1023 characters, for
        // ParseDigestParams.
        while (*value && !IsSpace(*value))
            ++value;
        while (IsBlank(*value))
            ++value;
        snprintf(m_authorization, sizeof m_authorization, "%s", value);
        m_hasAuthorization = true;
        ParseDigestParams(m_authorization, m_digest);
    } else if (!seen[kConnection] &&
               ((value = HeaderValue(line, "Connection:")) || (value = HeaderValue(line, "Proxy-Connection:")))) {
        seen[kConnection] = true;
        if (strncasecmp(value, "keep-alive", 10) == 0) {
            m_keepAlive = true;
            m_keepAliveSeconds = kDefaultKeepAliveSeconds;
        }
    } else if (!seen[kKeepAlive] && (value = HeaderValue(line, "Keep-Alive:"))) {
        // Applied once every line is read, whatever its place beside "Connection:".
        seen[kKeepAlive] = true;
        int seconds = 0;
        // Six digits at most keep the sum within an int.
        for (int digits = 0; *value >= '0' && *value <= '9' && digits < 6; ++value, ++digits)
            seconds = seconds * 10 + (*value - '0');
        m_keepAliveHeader = seconds;
    } else if (!seen[kModified] && (value = HeaderValue(line, "If-Modified-Since:"))) {
        seen[kModified] = true;
        m_ifModifiedSince = ParseHttpDate(value);
    } else if (!seen[kHost] && (value = HeaderValue(line, "Host:"))) {
        seen[kHost] = true;
        m_hostHeader = value;
        // "box.local:8080" gives the host "box.local", while m_hostHeader keeps the port.
        size_t length = strcspn(value, ": \t\r");
        if (length >= sizeof m_host)
            length = sizeof m_host - 1;
        memcpy(m_host, value, length);
        m_host[length] = '\0';
    } else if (!seen[kOrigin] && (value = HeaderValue(line, "Origin:"))) {
        seen[kOrigin] = true;
        m_origin = value;
    } else if (!seen[kExpect] && (value = HeaderValue(line, "Expect:"))) {
        seen[kExpect] = true;
        m_expectContinue = strcasecmp(value, "100-continue") == 0;
    } else if (!seen[kTransfer] && (value = HeaderValue(line, "Transfer-Encoding:"))) {
        seen[kTransfer] = true;
        // The end of the body is worked out from Content-Length alone, so other transfer codings
        // cannot be read.
        if (strcasecmp(value, "identity") != 0)
            m_refusal = Refusal::ChunkedBody;
    }
}

void CHttpRequest::FormatHeaderForLog(char* out, size_t size) const
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < m_lineCount; ++i) {
        const char* line = m_lines[i];
        size_t length = strlen(line);
        const char* question = i == 0 ? strchr(line, '?') : nullptr;
        if (question) {
            // The query of the request line may carry form fields: only its
            // place is shown, up to the version word.
            const char* after = line + length;
            // Finds the last blank, which stands before the version word: "GET /a?b=1 HTTP/1.1" is
            // logged as "GET /a?*** HTTP/1.1".
            while (after > question + 1 && !IsBlank(after[-1]))
                --after;
            // Without a blank there is no version word, and all text behind the question mark is
            // masked.
            if (after == question + 1)
                after = line + length;
            else
                --after;
            AppendText(out, size, &used, line, static_cast<size_t>(question - line + 1));
            AppendText(out, size, &used, "***", 3);
            AppendText(out, size, &used, after, strlen(after));
        } else {
            AppendText(out, size, &used, line, length);
        }
        AppendText(out, size, &used, "\n", 1);
    }
}

void CHttpRequest::FormatFormDataForLog(char* out, size_t size) const
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < m_fieldCount; ++i) {
        const char* field = m_fields[i];
        const char* equals = strchr(field, '=');
        if (i > 0)
            AppendText(out, size, &used, "&", 1);
        // A field without "=" is written whole, as it has no value to mask.
        if (equals && IsMaskedField(field, static_cast<size_t>(equals - field))) {
            AppendText(out, size, &used, field, static_cast<size_t>(equals - field + 1));
            AppendText(out, size, &used, "********", 8);
        } else {
            AppendText(out, size, &used, field, strlen(field));
        }
    }
}
