/*
 * Moves captured bytes from producer threads to a file through pooled request blocks and a queue.
 * CaptureData and CaptureBetween build a header on the calling thread, and PostRequest copies
 * header and bytes into a block and queues it. Run takes blocks in batches, HandleRequest carries
 * each one out, and Append gathers the text in a buffer that Flush writes out after each batch or
 * when the next piece does not fit. Open, close, clear and stop travel the same queue as the
 * records, so their place among them decides what reaches the file.
 */
#include "runtime/Capturing.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SystemErrorText.h"
#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/CaptureDump.h"
#include "runtime/CaptureRequest.h"
#include "runtime/InternalPipe.h"
#include "runtime/LogLevel.h"
#include "runtime/RecordPool.h"
#include "runtime/TextUtil.h"

namespace {

const char kBetweenFormat[] = "%s%s%s/%s ==>> %s/%s (%d bytes)\n";
const char kFromFormat[] = "%s%s <<== %s (%d bytes)\n";
const char kToFormat[] = "%s%s ==>> %s (%d bytes)\n";
const char kOutOfMemory[] = "Capture: Out of memory";
const char kOpenFailed[] = "Cannot open capture file %s. %s (%d)";
const char kCapturing[] = "Capturing data to %s.";
const char kEnded[] = "Ended data capturing to %s.";
const char kCleared[] = "Cleared data capture file %s.";
const char kProcessing[] = "Data capturing is processing %d msgs";
const char kStatistics[] =
    "Capture: Peak backlog: %d, Queue full: %d, Mcts initial %d, Mcts final: %d, Mct expansions: %d";
constexpr int kTimestampSize = 32;

const char* Text(const char* text)
{
    return text ? text : "";
}

// Ends the header after snprintf: a header that did not fit keeps 127
// characters, the last of them its line end.
int FinishHeader(char* header, int written)
{
    if (written < 0) {
        header[0] = '\0';
        return 0;
    }
    // snprintf returns the length it wanted: 127 still fits beside the terminator, while 128 or
    // more means the text was cut and lost its line end.
    if (written < CaptureRequest::kHeaderCapacity)
        return written;
    header[CaptureRequest::kHeaderCapacity - 2] = '\n';
    header[CaptureRequest::kHeaderCapacity - 1] = '\0';
    return CaptureRequest::kHeaderCapacity - 1;
}

// A capture file made by an earlier run with wider permissions is narrowed;
// devices and other special files are left alone.
void RestrictToOwner(int fd)
{
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) != kOwnerReadWrite)
        fchmod(fd, kOwnerReadWrite);
}

}  // namespace

// Everything the producers and the capture thread share. The descriptor, the
// write buffer and the truncate flag belong to the capture thread.
struct CaptureState {
    CaptureState()
        : requests(CCapturing::kInitialRequests), queue(CCapturing::kQueueSlots, CCapturing::kQueueWaitMs)
    {
        fileName[0] = '\0';
    }
    ~CaptureState();
    CaptureState(const CaptureState&) = delete;
    CaptureState& operator=(const CaptureState&) = delete;

    int fd = -1;
    CRecordPool<CaptureRequest> requests;
    CInternalPipe2 queue;
    char fileName[CCapturing::kFileNameSize];
    bool fileNameFits = true;
    // True for the first open and again after an open file is cleared; a successful open resets
    // it, so switching capture off and on does not ask for truncation.
    bool truncateOnOpen = true;
    char writeBuffer[CCapturing::kWriteBufferSize];
    int used = 0;
};

CaptureState::~CaptureState()
{
    // Run closes the file on its way out; this covers a descriptor that is still open when the
    // state is deleted.
    if (fd >= 0)
        close(fd);
}

CCapturing::CCapturing(IApplicationLog* application, const char* fileName) : m_application(application)
{
    m_state.reset(new (std::nothrow) CaptureState);
    // The object stays usable without its state: the public methods test for null and then do
    // nothing.
    if (!m_state) {
        Report(LOG_ERROR, kOutOfMemory);
        return;
    }
    CaptureState& state = *m_state;
    state.queue.SetName(kThreadName);
    fileName = Text(fileName);
    // The longest accepted name has 1023 characters, which leaves one byte for the terminator. A
    // refused name is stored as empty text.
    state.fileNameFits = strlen(fileName) < sizeof state.fileName;
    snprintf(state.fileName, sizeof state.fileName, "%s", state.fileNameFits ? fileName : "");
    // The pool counts no initial requests when it could not make them.
    if (state.requests.GetStatistics().initial == 0)
        Report(LOG_ERROR, kOutOfMemory);
}

CCapturing::~CCapturing()
{
    // The thread works on m_state, so it must have ended before the state is deleted. The join
    // also has to happen here, because Run and the members are gone by the time a base class
    // destructor runs.
    StopAndJoin();
    m_state.reset();
}

const char* CCapturing::GetFileName() const
{
    return m_state ? m_state->fileName : "";
}

void CCapturing::Report(int level, const char* format, ...)
{
    if (!m_application)
        return;
    va_list arguments;
    va_start(arguments, format);
    m_application->LogV(level, format, arguments);
    va_end(arguments);
}

// False once the thread is stopping; else fills the time stamp, and absent
// data has the length 0.
bool CCapturing::BeginRecord(const void* data, int* length, char* stamp) const
{
    if (!m_state || m_stopping.load(std::memory_order_acquire))
        return false;
    // Corrected through the pointer, so the byte count in the header and the length passed to
    // PostRequest agree.
    if (!data || *length < 0)
        *length = 0;
    FormatTimestamp(nullptr, " ", stamp, kTimestampSize);
    return true;
}

void CCapturing::CaptureData(const char* tag, const void* data, int length, const char* fromAddress,
                             const char* toAddress)
{
    char stamp[kTimestampSize];
    if (!BeginRecord(data, &length, stamp))
        return;
    char header[CaptureRequest::kHeaderCapacity];
    int written;
    // A non-empty from address wins, and toAddress is then ignored.
    if (fromAddress && *fromAddress)
        written = snprintf(header, sizeof header, kFromFormat, stamp, Text(tag), fromAddress, length);
    else
        written = snprintf(header, sizeof header, kToFormat, stamp, Text(tag), Text(toAddress), length);
    PostRequest(CAPTURE_RECORD, 0, header, FinishHeader(header, written), data, length);
}

void CCapturing::CaptureBetween(const char* tag, const char* fromName, const char* fromPeer, const char* toName,
                                const char* toPeer, const void* data, int length, int ebcdic)
{
    char stamp[kTimestampSize];
    if (!BeginRecord(data, &length, stamp))
        return;
    char header[CaptureRequest::kHeaderCapacity];
    int written = snprintf(header, sizeof header, kBetweenFormat, stamp, Text(tag), Text(fromName), Text(fromPeer),
                           Text(toName), Text(toPeer), length);
    PostRequest(CAPTURE_RECORD, ebcdic, header, FinishHeader(header, written), data, length);
}

void CCapturing::StartCapture(int clear)
{
    // Clear goes ahead of open: with the file still closed it only deletes the old one, and the
    // open then starts a new one.
    if (clear)
        PostRequest(CAPTURE_CLEAR, 0, nullptr, 0, nullptr, 0);
    PostRequest(CAPTURE_OPEN, 0, nullptr, 0, nullptr, 0);
}

void CCapturing::StopCapture(int clear)
{
    // Close goes ahead of clear. In the other order the clear would find the file open and create
    // it again, leaving an empty file behind.
    PostRequest(CAPTURE_CLOSE, 0, nullptr, 0, nullptr, 0);
    if (clear)
        PostRequest(CAPTURE_CLEAR, 0, nullptr, 0, nullptr, 0);
}

void CCapturing::RequestClear()
{
    PostRequest(CAPTURE_CLEAR, 0, nullptr, 0, nullptr, 0);
}

void CCapturing::Stop()
{
    // A second Stop before the thread takes the first stop request queues a
    // second one, which the thread leaves in the queue.
    if (!m_state || m_stopping.load(std::memory_order_acquire))
        return;
    CaptureState& state = *m_state;
    // The figures are taken before the stop request is posted, so they do not include it.
    // m_stopping is not set here but by the capture thread when it reaches the request, so records
    // queued ahead of it are still written.
    RecordPoolStatistics requests = state.requests.GetStatistics();
    Report(LOG_DEBUG, kStatistics, state.queue.GetPeakBacklog(), state.queue.GetQueueFullCount(), requests.initial,
           requests.total, requests.expansions);
    PostRequest(CAPTURE_STOP, 0, nullptr, 0, nullptr, 0);
}

void CCapturing::PostRequest(int type, int ebcdic, const char* header, int headerLength, const void* data,
                             int dataLength)
{
    if (!m_state)
        return;
    // Runs on the caller's thread. The block belongs to the caller until Put hands it to the
    // capture thread, so it is filled completely first and not touched afterwards.
    CaptureRequest* request = m_state->requests.Take();
    headerLength = std::clamp(headerLength, 0, CaptureRequest::kHeaderCapacity - 1);
    if (header && headerLength > 0)
        memcpy(request->header, header, static_cast<size_t>(headerLength));
    else
        headerLength = 0;
    request->header[headerLength] = '\0';
    request->headerLength = headerLength;
    // The bytes are copied because the caller may reuse its buffer as soon as this returns.
    // dataLength is set only together with a copy, so the block has to come from the pool empty,
    // as CaptureRequest::Reset leaves it.
    if (data && dataLength > 0) {
        // Without memory for the copy the record keeps its header only.
        request->data = new (std::nothrow) unsigned char[static_cast<size_t>(dataLength)];
        if (request->data) {
            memcpy(request->data, data, static_cast<size_t>(dataLength));
            request->dataLength = dataLength;
        }
    }
    request->type = type;
    request->ebcdic = ebcdic ? 1 : 0;
    m_state->queue.Put(request);
}

void CCapturing::Run()
{
    if (!m_state)
        return;
    CaptureState& state = *m_state;
    void* batch[kBatchSize];
    // Tested between batches only, so a stop request in the middle of a batch ends the loop after
    // that batch has been handled and flushed.
    while (!m_stopping.load(std::memory_order_acquire)) {
        int count = state.queue.Get(batch, kBatchSize);
        Report(LOG_VERBOSE2, kProcessing, count);
        for (int i = 0; i < count; ++i) {
            CaptureRequest* request = static_cast<CaptureRequest*>(batch[i]);
            // Anything else on the queue is not ours to handle or to recycle.
            if (request->marker != CaptureRequest::kMarker)
                continue;
            HandleRequest(request);
            // The record's text is already in the write buffer or the file, so the block can be
            // reused before the flush.
            state.requests.Return(request);
        }
        // Flushing once per batch spares a write for each record, yet leaves nothing in the buffer
        // while the thread waits for more.
        Flush();
    }
    CloseFile();
}

void CCapturing::HandleRequest(const CaptureRequest* request)
{
    switch (request->type) {
    case CAPTURE_RECORD:
        AppendRecord(request);
        break;
    case CAPTURE_STOP:
        // The rest of the batch is still handled.
        m_stopping.store(true, std::memory_order_release);
        break;
    case CAPTURE_OPEN:
        OpenFile();
        break;
    case CAPTURE_CLOSE:
        CloseFile();
        break;
    case CAPTURE_CLEAR:
        ClearFile();
        break;
    // An unknown type is ignored, and Run still returns its block to the pool.
    default:
        break;
    }
}

// Appended line by line, so a record larger than the write buffer is written whole.
void CCapturing::AppendRecord(const CaptureRequest* request)
{
    // Records that arrive before the open, after the close or after a failed write are dropped
    // here.
    if (m_state->fd < 0)
        return;
    Append(request->header, request->headerLength);
    char line[kCaptureDumpLineSize];
    // 70 bytes give lines at the offsets 0, 32 and 64, the last one with 6 bytes.
    for (int offset = 0; offset < request->dataLength; offset += kBytesPerLine)
        Append(line, FormatCaptureDumpLine(request->data, request->dataLength, offset, request->ebcdic != 0, line));
    Append("\n", 1);
}

void CCapturing::Append(const char* text, int length)
{
    CaptureState& state = *m_state;
    if (state.fd < 0 || length <= 0)
        return;
    // With 65500 bytes used, a line of 113 would end at 65613, past 65536, so the buffer is
    // emptied first. Each piece must itself fit the buffer; headers have at most 127 characters
    // and dump lines at most 128.
    if (state.used + length > kWriteBufferSize) {
        Flush();
        // Flush closes the file when a write fails, so the descriptor is tested again.
        if (state.fd < 0)
            return;
    }
    memcpy(state.writeBuffer + state.used, text, static_cast<size_t>(length));
    state.used += length;
}

void CCapturing::Flush()
{
    CaptureState& state = *m_state;
    if (state.used > 0 && state.fd >= 0) {
        size_t length = static_cast<size_t>(state.used);
        // A short write counts as a failure: the file is closed, and it stays closed until another
        // open request.
        if (WriteTextMode(state.fd, state.writeBuffer, length) < length) {
            close(state.fd);
            state.fd = -1;
            Report(LOG_CRITICAL, kEnded, state.fileName);
        }
    }
    // Reset even after a failure, so that unwritten text does not turn up in a file opened later.
    state.used = 0;
}

void CCapturing::OpenFile()
{
    CaptureState& state = *m_state;
    // An open request while the file is open changes nothing.
    if (state.fd >= 0)
        return;
    if (state.fileNameFits) {
        state.fd = OpenTextFileWrite(state.fileName, state.truncateOnOpen);
    } else {
        // Sets the error that the shared failure path below reports, since no system call was
        // made.
        errno = ENAMETOOLONG;
    }
    if (state.fd < 0) {
        // Saved at once, because later calls may change errno.
        int error = errno;
        char errorText[kSystemErrorTextSize];
        Report(LOG_ERROR, kOpenFailed, state.fileName, SystemErrorText(error, errorText, sizeof errorText), error);
        return;
    }
    RestrictToOwner(state.fd);
    // Reached only after a successful open, so a failed attempt leaves the wish to truncate in
    // force for the next one.
    state.truncateOnOpen = false;
    Report(LOG_CRITICAL, kCapturing, state.fileName);
}

void CCapturing::CloseFile()
{
    CaptureState& state = *m_state;
    if (state.fd < 0)
        return;
    // Buffered text must go out while the descriptor is still valid.
    Flush();
    // A failed write has closed the file already.
    if (state.fd < 0)
        return;
    close(state.fd);
    state.fd = -1;
    Report(LOG_CRITICAL, kEnded, state.fileName);
}

void CCapturing::ClearFile()
{
    CaptureState& state = *m_state;
    // Noted before CloseFile, which resets the descriptor. It decides whether capture goes on in a
    // new file or the name just stays deleted.
    bool wasOpen = state.fd >= 0;
    CloseFile();
    Report(LOG_CRITICAL, kCleared, state.fileName);
    if (state.fileNameFits)
        unlink(state.fileName);
    if (wasOpen) {
        // If the unlink failed, the old file is still there, and truncating it on open removes its
        // contents all the same.
        state.truncateOnOpen = true;
        OpenFile();
    }
}
