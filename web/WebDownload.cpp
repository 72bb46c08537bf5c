/*
 * Streams one of a fixed set of files as an HTTP chunked body through a single buffer. Prepare
 * takes that buffer out of the answer and notes the path; NextPiece opens the file on its first
 * call and overwrites the buffer for each piece it returns, so a piece must be fully sent before
 * the next is asked for. Close resets the state, which lets one object serve several downloads in
 * turn.
 */
#include "web/WebDownload.h"

#include <cstring>

#include "runtime/TextUtil.h"
#include "web/WebApplication.h"

namespace {

constexpr char kEndMarker[] = "0\r\n\r\n";
// Six hex digits plus CR LF; with the CR LF after the data this makes the 10 bytes that
// kChunkDataSize leaves free.
constexpr int kChunkPrefixSize = 8;

const struct {
    const char* suffix;
    int kind;
} kDownloads[] = {
    {"qxcap.txt", CWebDownload::kCapture},
    {"qxlog.txt", CWebDownload::kLog},
    {"readme.txt", CWebDownload::kReadme},
    {"relnotes.txt", CWebDownload::kRelnotes},
};

}  // namespace

int CWebDownload::KindOf(const char* path)
{
    for (const auto& download : kDownloads)
        if (EndsWith(path, download.suffix, static_cast<int>(strlen(download.suffix)), 0))
            return download.kind;
    return kNone;
}

bool CWebDownload::FilePath(IWebApplication* application, const char* path, char* out, size_t size)
{
    out[0] = '\0';
    if (!application)
        return false;
    switch (KindOf(path)) {
    case kCapture:
        return application->GetCaptureFilePath(out, size) != 0 && out[0];
    case kLog:
        return application->GetLogFilePath(out, size) != 0 && out[0];
    case kReadme:
        snprintf(out, size, "readme.txt");
        return application->ResolvePath(out, size) != 0;
    // The requested name and the file differ: a path ending in relnotes.txt is served from
    // release.txt.
    case kRelnotes:
        snprintf(out, size, "release.txt");
        return application->ResolvePath(out, size) != 0;
    default:
        return false;
    }
}

bool CWebDownload::Prepare(HttpOutputList& output, const CHtmlObject* object)
{
    HttpOutputChunk* header = output.First();
    HttpOutputChunk* stream = header ? header->next : nullptr;
    if (!stream || !object || stream->capacity < CHtmlObject::kStreamPieceSize)
        return false;
    // Comes after the checks, so a refused answer leaves a running download as it was.
    Close();
    m_piece.reset(output.Unlink(stream));
    snprintf(m_path, sizeof m_path, "%s", object->GetPath());
    return true;
}

HttpOutputChunk* CWebDownload::NextPiece(bool* failed)
{
    if (!m_piece || m_ended)
        return nullptr;
    if (!m_opened) {
        m_opened = true;
        m_file = fopen(m_path, "rb");
        // A file that cannot be opened after the header went out ends the
        // connection without the end marker.
        if (!m_file) {
            *failed = true;
            return nullptr;
        }
    }
    HttpOutputChunk& piece = *m_piece;
    size_t count = ReadChunk(piece.data + kChunkPrefixSize);
    if (count == 0) {
        fclose(m_file);
        m_file = nullptr;
        memcpy(piece.data, kEndMarker, sizeof kEndMarker - 1);
        piece.length = sizeof kEndMarker - 1;
        m_ended = true;
    } else {
        // Room for any size_t, so that no build warns; the count takes six digits.
        char prefix[32];
        // 1000 bytes give "0003E8" and CR LF, 8 characters, and a piece of 8 + 1000 + 2 = 1010
        // bytes.
        snprintf(prefix, sizeof prefix, "%06zX\r\n", count);
        memcpy(piece.data, prefix, kChunkPrefixSize);
        piece.data[kChunkPrefixSize + count] = '\r';
        piece.data[kChunkPrefixSize + count + 1] = '\n';
        piece.length = count + 10;
    }
    return &piece;
}

size_t CWebDownload::ReadChunk(char* data)
{
    // The file is read in text mode: each CR LF arrives as LF.
    size_t count = 0;
    int c = 0;
    while (count < kChunkDataSize && (c = fgetc(m_file)) != EOF) {
        if (c == '\r') {
            // A CR without LF stays and the character after it goes back: CR CR LF comes out as CR
            // LF. Looking ahead before storing also keeps a pair whole at the end of a chunk.
            int following = fgetc(m_file);
            if (following == '\n')
                c = '\n';
            else if (following != EOF)
                ungetc(following, m_file);
        }
        data[count++] = static_cast<char>(c);
    }
    return count;
}

void CWebDownload::Close()
{
    if (m_file)
        fclose(m_file);
    m_file = nullptr;
    m_piece.reset();
    m_opened = false;
    m_ended = false;
}
