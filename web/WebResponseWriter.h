#pragma once
#include <cstddef>
#include <cstdint>

#include "web/HttpOutputChunk.h"

class CWebConnection;
class CWebDownload;
class CWebServices;

// The answer of one connection: the response list that pages render into,
// its header, and the sending of it as the socket takes it. After the list
// come the pieces of a download, when the answer is one.
class CWebResponseWriter {
public:
    enum class WriteResult {
        Done,
        Wait,
        Failed,
    };
    static constexpr int kHeaderPieceSize = 2048;
    // Room of a built-in page.
    static constexpr size_t kBuiltInPageSize = 4096;
    // The share of randomness credited for the bytes of a header that go
    // into the random pool.
    static constexpr double kHeaderEntropy = 0.05;
    // Largest body the seven-character length field can carry.
    static constexpr size_t kMaxCountedBody = 9999999;

    CWebResponseWriter(CWebServices* services, CWebConnection& connection);
    CWebResponseWriter(const CWebResponseWriter&) = delete;
    CWebResponseWriter& operator=(const CWebResponseWriter&) = delete;

    HttpOutputList& Output() { return m_output; }
    // A zeroed piece of length bytes (and a zero byte after them) at the end
    // of the list; null when the memory cannot be had.
    char* AppendOutput(size_t length, int textFlag);
    // Puts the status line and header in front of the list. Without
    // chunked, lengthField gets the offset of the length placeholder for
    // SetContentLength.
    void AddHeader(int status, const char* extraHeader, bool chunked, int contentType, size_t* lengthField,
                   int64_t modificationTime);
    // Writes the length of everything after the header into its placeholder.
    void SetContentLength(size_t lengthField);
    // A built-in page as the whole answer.
    bool BuildBuiltInPage(int status, const char* title, const char* body, const char* extraHeader);
    // The answer's header alone (HEAD).
    void KeepHeaderOnly();
    // Logs the header and mixes it into the random pool, then points the
    // sending at the first piece; the download's pieces follow the list.
    void StartSending(bool showHeader, CWebDownload* download);
    // Sends what the socket takes of the answer.
    WriteResult OnWritable();
    // True once since the last call when bytes went out.
    bool TakeWriteProgress();

    // The text of a status line's status.
    static const char* StatusText(int status);
    // The content-type header line of a page object's type (CHtmlObject::kType*).
    static const char* ContentTypeLine(int contentType);

private:
    // The download is done or given up: its file closed, the list freed.
    void EndSending();

    CWebServices* m_services;
    CWebConnection& m_connection;
    HttpOutputList m_output;
    // The piece under way and its bytes sent; the download whose pieces
    // follow the list.
    HttpOutputChunk* m_sendPiece = nullptr;
    size_t m_sendOffset = 0;
    CWebDownload* m_download = nullptr;
    bool m_writeProgress = false;
};
