#include "runtime/Logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SystemErrorText.h"
#include "platform/TextFile.h"
#include "runtime/FileUtil.h"
#include "runtime/TextUtil.h"

namespace {

const char kQueueName[] = "Logging";
const char kRecordSeparator[] = " | ";
const char kOpenFailed[] = "Cannot open log file %s. %s (%d)";
const char kOutOfMemory[] = "Logging: Out of memory\n";
const char kRenameFailed[] = "Logging: Cannot rename current log file to %s. %s (%d)\n";
const char kReopenFailed[] = "Logging: Cannot reopen log file %s. Logging disabled\n";
const char kSwitchFailed[] = "Logging: Log file switch failed. Continuing to append to %s\n";
const char kLevelChanged[] = "Log level changed to %s by %s";
const char kStatistics[] =
    "Logging: Peak backlog: %d, Queue full: %d, Mcts initial %d, Mcts final: %d, Mct expansions: %d, Files written: %d";
constexpr int kMinKilobytes = 2;
constexpr int kMaxKilobytes = 262143;

size_t CountLineFeeds(const char* data, size_t length)
{
    return static_cast<size_t>(std::count(data, data + length, '\n'));
}

}  // namespace

void Mct::Reset()
{
    if (data != inlineData)
        delete[] data;
    data = inlineData;
    inlineData[0] = '\0';
    length = 0;
    kind = kKindText;
}

LogState::LogState() : nodes(CLogging::kInitialNodes), queue(kQueueSlots, kQueueWaitMs)
{
    path[0] = '\0';
    writeBuffer[0] = '\0';
}

LogState::~LogState()
{
    if (fd >= 0)
        close(fd);
}

CLogging::CLogging(IApplicationLog* application, const char* path, int maxKilobytes, int level, bool append)
    : m_application(application), m_level(level)
{
    m_state.reset(new (std::nothrow) LogState);
    if (!m_state) {
        fputs(kOutOfMemory, stderr);
        return;
    }
    LogState& state = *m_state;
    state.queue.SetName(kQueueName);
    state.append = append;
    if (!path)
        path = "";
    // A path that does not fit is refused rather than cut, so no other file is written.
    bool pathFits = strlen(path) < sizeof state.path;
    snprintf(state.path, sizeof state.path, "%s", pathFits ? path : "");
    SetMaxKilobytes(maxKilobytes);
    OpenAtStart(pathFits);
    if (state.fd < 0) {
        int error = pathFits ? errno : ENAMETOOLONG;
        char errorText[kSystemErrorTextSize];
        char message[kRecordSize];
        snprintf(message, sizeof message, kOpenFailed, path, SystemErrorText(error, errorText, sizeof errorText),
                 error);
        LogRecord(message, static_cast<int>(strlen(message)), LOG_ERROR);
    }
}

CLogging::~CLogging()
{
    StopAndJoin();
    m_state.reset();
}

void CLogging::OpenAtStart(bool pathFits)
{
    LogState& state = *m_state;
    if (!pathFits) {
        errno = ENAMETOOLONG;
        return;
    }
    if (!state.append) {
        char backupName[LogState::kPathSize + 32];
        NextBackupName(backupName, sizeof backupName);
        // Without an earlier log there is nothing to keep; the counter still moves on.
        if (access(state.path, F_OK) == 0)
            CopyFileKeepTimes(backupName, state.path);
    }
    state.fd = OpenTextFileWrite(state.path, !state.append);
    if (state.fd < 0)
        return;
    struct stat status;
    if (state.append && fstat(state.fd, &status) == 0)
        state.bytesWritten = status.st_size;
}

void CLogging::Log(const char* text, int level)
{
    LogRecord(text, text ? static_cast<int>(strlen(text)) : 0, level);
}

void CLogging::LogRecord(const char* text, int length, int level)
{
    if (!m_state) {
        int shown = (text && length > 0) ? static_cast<int>(strnlen(text, static_cast<size_t>(length))) : 0;
        fprintf(stderr, "%.*s\n", shown, shown > 0 ? text : "");
        return;
    }
    char line[kRecordSize];
    int lineLength = FormatRecord(text, length, level, line);
    PostText(line, lineLength);
}

int CLogging::FormatRecord(const char* text, int length, int level, char* line) const
{
    FormatTimestamp(LogLevelName(level, true), kRecordSeparator, line, kRecordSize);
    size_t used = std::min(strlen(line), static_cast<size_t>(kMaxLineLength));
    size_t textLength = (text && length > 0) ? strnlen(text, static_cast<size_t>(length)) : 0;
    size_t taken = std::min(textLength, static_cast<size_t>(kMaxLineLength) - used);
    if (taken > 0)
        memcpy(line + used, text, taken);
    used += taken;
    if (used == 0 || line[used - 1] != '\n')
        line[used++] = '\n';
    line[used] = '\0';
    return static_cast<int>(used + 1);
}

void CLogging::SetLevel(int level, const char* who)
{
    m_level.store(level, std::memory_order_relaxed);
    char message[kStatisticsSize];
    snprintf(message, sizeof message, kLevelChanged, LogLevelName(level), who ? who : "");
    LogRecord(message, static_cast<int>(strlen(message)), LOG_CRITICAL);
}

int64_t CLogging::MaxBytesForKilobytes(int kilobytes)
{
    if (kilobytes < kMinKilobytes || kilobytes > kMaxKilobytes)
        return kDefaultMaxBytes;
    return static_cast<int64_t>(kilobytes) * 1024;
}

void CLogging::SetMaxKilobytes(int kilobytes)
{
    if (m_state)
        m_state->sizeLimit.store(MaxBytesForKilobytes(kilobytes), std::memory_order_relaxed);
}

int64_t CLogging::GetMaxBytes() const
{
    return m_state ? m_state->sizeLimit.load(std::memory_order_relaxed) : 0;
}

void CLogging::Stop()
{
    // A second Stop before the thread takes the first stop record queues records
    // behind it, which the thread drops.
    if (!m_state || m_stopping.load(std::memory_order_acquire))
        return;
    LogState& state = *m_state;
    RecordPoolStatistics nodes = state.nodes.GetStatistics();
    char message[kStatisticsSize];
    snprintf(message, sizeof message, kStatistics, state.queue.GetPeakBacklog(), state.queue.GetQueueFullCount(),
             nodes.initial, nodes.total, nodes.expansions, state.backupCounter.load(std::memory_order_relaxed));
    LogRecord(message, static_cast<int>(strlen(message)), LOG_DEBUG);
    Post(Mct::kKindStop, nullptr, 0);
}

void CLogging::PostText(const char* line, int length)
{
    if (m_stopping.load(std::memory_order_acquire))
        return;
    Post(Mct::kKindText, line, length);
}

void CLogging::Post(int kind, const char* data, int length)
{
    Mct* node = m_state->nodes.Take();
    char* heapCopy = nullptr;
    if (length >= Mct::kInlineSize - 1)
        heapCopy = new (std::nothrow) char[static_cast<size_t>(length) + 1];
    FillNode(node, kind, data, length, heapCopy);
    m_state->queue.Put(node);
}

void CLogging::FillNode(Mct* node, int kind, const char* data, int length, char* heapCopy)
{
    constexpr int kInlineData = Mct::kInlineSize - 1;
    if (length < 0 || !data)
        length = 0;
    node->kind = kind;
    if (length >= kInlineData && heapCopy) {
        memcpy(heapCopy, data, static_cast<size_t>(length));
        heapCopy[length] = '\0';
        node->data = heapCopy;
        node->length = length;
        return;
    }
    node->data = node->inlineData;
    if (length >= kInlineData) {
        memcpy(node->inlineData, data, kInlineData);
        node->inlineData[kInlineData] = '\0';
        // The stored length is the cut length; a cut line keeps its own line end.
        if (kind == Mct::kKindText)
            node->inlineData[kInlineData - 1] = '\n';
        node->length = kInlineData + 1;
        return;
    }
    if (length > 0)
        memcpy(node->inlineData, data, static_cast<size_t>(length));
    node->inlineData[length] = '\0';
    node->length = length;
}

void CLogging::Run()
{
    if (!m_state)
        return;
    LogState& state = *m_state;
    Mct* batch[kBatchSize];
    while (!m_stopping.load(std::memory_order_acquire)) {
        int count = state.queue.Get(reinterpret_cast<void**>(batch), kBatchSize);
        for (int i = 0; i < count; ++i) {
            Mct* node = batch[i];
            // Records queued behind the stop record are dropped.
            if (node->kind == Mct::kKindStop)
                m_stopping.store(true, std::memory_order_release);
            else if (!m_stopping.load(std::memory_order_relaxed))
                WriteNode(node);
            state.nodes.Return(node);
        }
        WriteOut();
        if (state.fd >= 0 && state.bytesWritten > state.sizeLimit.load(std::memory_order_relaxed)) {
            char backupName[LogState::kPathSize + 32];
            NextBackupName(backupName, sizeof backupName);
            SwitchLogFile(backupName);
        }
    }
    WriteOut();
}

void CLogging::WriteNode(const Mct* node)
{
    LogState& state = *m_state;
    size_t length = node->length > 0 ? static_cast<size_t>(node->length) - 1 : 0;
    if (state.fd < 0) {
        fwrite(node->data, 1, length, stderr);
        return;
    }
    if (state.buffered + length > sizeof state.writeBuffer)
        WriteOut();
    if (length > sizeof state.writeBuffer) {
        WriteBytes(node->data, length, CountLineFeeds(node->data, length));
        return;
    }
    memcpy(state.writeBuffer + state.buffered, node->data, length);
    state.buffered += length;
    state.bufferedLineFeeds += CountLineFeeds(node->data, length);
}

void CLogging::WriteOut()
{
    LogState& state = *m_state;
    if (state.buffered > 0)
        WriteBytes(state.writeBuffer, state.buffered, state.bufferedLineFeeds);
    state.buffered = 0;
    state.bufferedLineFeeds = 0;
}

// Counts what reaches the disk, each line feed as CR LF, so that the count
// matches the size of an appended file read at start.
void CLogging::WriteBytes(const char* data, size_t length, size_t lineFeeds)
{
    LogState& state = *m_state;
    if (state.fd < 0)
        return;
    size_t written = WriteTextMode(state.fd, data, length);
    if (written < length)
        state.bytesWritten = state.sizeLimit.load(std::memory_order_relaxed) + 1;
    state.bytesWritten += static_cast<int64_t>(length + lineFeeds);
}

void CLogging::NextBackupName(char* name, size_t size)
{
    LogState& state = *m_state;
    int counter = state.backupCounter.load(std::memory_order_relaxed);
    if (counter == 0)
        snprintf(name, size, "%s.bak", state.path);
    else
        snprintf(name, size, "%s.bak.%3.3d", state.path, counter);
    state.backupCounter.store(counter >= kMaxBackupCounter ? 0 : counter + 1, std::memory_order_relaxed);
}

void CLogging::SwitchLogFile(const char* newName)
{
    LogState& state = *m_state;
    if (state.fd >= 0) {
        close(state.fd);
        state.fd = -1;
    }
    bool renamed = rename(state.path, newName) == 0;
    int error = errno;
    if (!renamed && (error == EEXIST || error == ENOTEMPTY)) {
        unlink(newName);
        renamed = rename(state.path, newName) == 0;
        error = errno;
    }
    if (!renamed) {
        char errorText[kSystemErrorTextSize];
        printf(kRenameFailed, newName, SystemErrorText(error, errorText, sizeof errorText), error);
    }
    state.bytesWritten = 0;
    // After a failed rename the same file is kept and appended to, never truncated.
    state.fd = OpenTextFileWrite(state.path, renamed);
    if (state.fd < 0)
        printf(kReopenFailed, state.path);
    else if (!renamed)
        printf(kSwitchFailed, state.path);
    fflush(stdout);
}
