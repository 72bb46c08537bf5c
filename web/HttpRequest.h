#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "web/DigestAuth.h"

// One HTTP request of a web connection: the bytes as they arrive, then the
// parsed request line, headers and form fields. The buffer is kept for the
// connection's life and reused by each request; every pointer that the
// parse hands out points into it and is valid until the next Begin.
//
// Bounds: a header larger than kMaxHeaderBytes, a Content-Length that is
// negative, not a number or larger than kMaxContentLength, a header
// without a request line, a target longer than 1023 characters, a zero
// byte in the header and a request body sent in chunks are refused (400).
class CHttpRequest {
public:
    static constexpr int kInitialSize = 8196;
    static constexpr int kMaxHeaderBytes = 16384;
    // Room for a megabyte of configuration text, percent-encoded by the browser.
    static constexpr int kMaxContentLength = 4194304;
    static constexpr int kGrowStep = 1024;
    static constexpr int kMinRoom = 128;
    static constexpr int kMaxLines = 100;
    static constexpr int kPathSize = 1024;
    static constexpr int kMaxFields = 255;
    static constexpr int kAuthorizationSize = 1024;
    static constexpr int kHostSize = 256;
    // Keep-alive seconds when the browser asks for keep-alive without saying how long.
    static constexpr int kDefaultKeepAliveSeconds = 299;

    enum class State {
        NeedMore,
        Complete,
        Refused,
    };
    enum class Refusal {
        None,
        HeaderTooLarge,
        BadContentLength,
        ContentTooLarge,
        NoVersion,
        TargetTooLong,
        ZeroByte,
        ChunkedBody,
        OutOfMemory,
    };

    CHttpRequest() = default;
    CHttpRequest(const CHttpRequest&) = delete;
    CHttpRequest& operator=(const CHttpRequest&) = delete;

    // Starts the next request; the buffer stays, its contents go.
    void Begin();
    // Where the next bytes go: at least one byte of room, the buffer grown
    // when less than kMinRoom is left; null when the buffer cannot grow
    // (memory, or the request would pass its bounds: see GetRefusal).
    char* Room(int* size);
    // Takes count bytes that were read into Room.
    State Received(int count);
    // Once Complete: ends the bytes with a zero, takes the body of a POST as
    // the form data and splits the form data into URL-decoded fields.
    void Finish();

    int ReceivedBytes() const { return m_received; }
    bool HeaderKnown() const { return m_headerLength > 0; }
    Refusal GetRefusal() const { return m_refusal; }
    static const char* RefusalText(Refusal refusal);

    // The parsed request.
    int GetMethod() const { return m_method; }
    // The path of the target, before any "?", not percent-decoded.
    const char* GetPath() const { return m_path; }
    // The target as the browser sent it (the digest's uri is checked against it).
    const char* GetTarget() const { return m_target; }
    const char* GetFormData() const { return m_formData; }
    int GetFieldCount() const { return m_fieldCount; }
    const char* GetField(int index) const;
    // True when a zero byte (sent as "%00" or as a raw byte of the body) cut
    // the field: its value holds only what came before it.
    bool FieldCutAtZero(int index) const;
    // The first field that begins with the prefix (a name and "="), or null.
    const char* FindField(const char* prefix) const;
    // The value of the first field named name ("name=value"), or null.
    const char* FieldValue(const char* name) const;
    int GetContentLength() const { return m_contentLength; }
    // -1 when absent or unreadable.
    int64_t GetIfModifiedSince() const { return m_ifModifiedSince; }
    bool KeepAlive() const { return m_keepAlive; }
    int KeepAliveSeconds() const { return m_keepAliveSeconds; }
    void SetKeepAliveSeconds(int seconds) { m_keepAliveSeconds = seconds; }
    void SetKeepAlive(bool on) { m_keepAlive = on; }
    // The host name of the "Host:" header (up to its colon), or empty.
    const char* GetHost() const { return m_host; }
    // The whole "Host:" value and the "Origin:" value, or null when absent.
    const char* GetHostHeader() const { return m_hostHeader; }
    const char* GetOrigin() const { return m_origin; }
    // The header asked for "100 Continue" before the body is sent.
    bool ExpectsContinue() const { return m_expectContinue; }
    bool HasAuthorization() const { return m_hasAuthorization; }
    const DigestParams& GetDigest() const { return m_digest; }
    // The header lines (line 0 is the request line), each without its LF.
    int GetLineCount() const { return m_lineCount; }
    const char* GetLine(int index) const;

    // The header for the log, with the query of the request line masked.
    void FormatHeaderForLog(char* out, size_t size) const;
    // The form data of a POST for the log, with the values of fields that
    // carry passwords or account data masked.
    void FormatFormDataForLog(char* out, size_t size) const;
    // The header bytes as received (for the random pool).
    const char* HeaderBytes() const { return m_buffer.get(); }
    int HeaderLength() const { return m_headerLength; }

    // Parsing steps, public for the tests and the fuzz targets.
    // The header length (offset of the "\n\r\n" plus 2) or 0.
    static int FindHeaderEnd(const char* buffer, int received);
    static int ParseHttpMethod(const char* text);
    static const char* MethodName(int method);

private:
    bool Grow(int capacity);
    // Parses the header once its end is known; false when it is refused.
    bool ParseHeader();
    bool ParseRequestLine(char* line);
    void ParseHeaderLine(char* line, bool seen[]);
    bool ParseContentLength(const char* value);
    char* HeaderValue(char* line, const char* name) const;
    State Refuse(Refusal refusal);

    std::unique_ptr<char[]> m_buffer;
    int m_capacity = 0;
    int m_received = 0;
    int m_headerLength = 0;
    Refusal m_refusal = Refusal::None;
    char* m_lines[kMaxLines] = {};
    int m_lineCount = 0;
    int m_contentLength = 0;
    int m_method = 0;
    char m_path[kPathSize] = {};
    char m_target[kPathSize] = {};
    char* m_formData = nullptr;
    char* m_fields[kMaxFields + 1] = {};
    bool m_fieldCut[kMaxFields + 1] = {};
    int m_fieldCount = 0;
    char m_authorization[kAuthorizationSize] = {};
    bool m_hasAuthorization = false;
    bool m_expectContinue = false;
    DigestParams m_digest;
    bool m_keepAlive = false;
    int m_keepAliveSeconds = 0;
    // The "Keep-Alive:" seconds of the header being parsed, -1 when absent.
    int m_keepAliveHeader = -1;
    int64_t m_ifModifiedSince = -1;
    char m_host[kHostSize] = {};
    const char* m_hostHeader = nullptr;
    const char* m_origin = nullptr;
    char* m_query = nullptr;
};
