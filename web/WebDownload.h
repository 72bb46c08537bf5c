#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>

#include "web/HtmlObject.h"
#include "web/HttpOutputChunk.h"

class IWebApplication;

// A file sent as a chunked answer: the capture file, the log file, the
// readme and the release notes. Once the header has gone out, the file is
// read a piece at a time into one buffer (text mode: CR LF goes out as LF),
// each piece sent as a chunk before the next is read, then the end marker;
// so a download holds one piece of its file however large the file.
class CWebDownload {
public:
    // Download codes of request paths.
    enum Kind {
        kNone = 0,
        kCapture = 1,
        kLog = 2,
        kReadme = 3,
        kRelnotes = 4,
    };
    // Bytes of a chunk's data: the stream piece less the chunk's size line
    // and line end.
    static constexpr size_t kChunkDataSize = CHtmlObject::kStreamPieceSize - 10;
    static constexpr int kPathSize = 1024;

    CWebDownload() = default;
    ~CWebDownload() { Close(); }
    CWebDownload(const CWebDownload&) = delete;
    CWebDownload& operator=(const CWebDownload&) = delete;

    // The download a request path asks for (by its ending), or kNone.
    static int KindOf(const char* path);
    // The file that a request path's download names, in out; false when
    // there is none.
    static bool FilePath(IWebApplication* application, const char* path, char* out, size_t size);

    // Takes the stream piece (the piece after the header) out of the
    // answer, to be filled from the object's file once the header is sent;
    // false when the answer has no such piece.
    bool Prepare(HttpOutputList& output, const CHtmlObject* object);
    // The next piece to send: a chunk of the file, then the end marker.
    // Null when the answer is complete, or when the file cannot be opened
    // (failed is then set: the connection ends without the end marker).
    HttpOutputChunk* NextPiece(bool* failed);
    // True for the piece that NextPiece hands out.
    bool IsStreamPiece(const HttpOutputChunk* piece) const { return piece && piece == m_piece.get(); }
    // Closes the file and lets the piece go.
    void Close();

private:
    // Reads up to a chunk's data of the file in text mode (CR LF as LF).
    size_t ReadChunk(char* data);

    std::unique_ptr<HttpOutputChunk> m_piece;
    char m_path[kPathSize] = {};
    FILE* m_file = nullptr;
    bool m_opened = false;
    bool m_ended = false;
};
