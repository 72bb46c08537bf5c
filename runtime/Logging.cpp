#include "runtime/Logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "platform/SystemErrorText.h"
#include "runtime/TextUtil.h"

namespace {

const char kQueueName[] = "Logging";
const char kRecordSeparator[] = " | ";
const char kOpenFailed[] = "Cannot open log file %s. %s (%d)";
const char kOutOfMemory[] = "Logging: Out of memory\n";
const char kRenameFailed[] = "Logging: Cannot rename current log file to %s. %s (%d)\n";
const char kReopenFailed[] = "Logging: Cannot reopen log file %s. Logging disabled\n";
const char kSwitchFailed[] = "Logging: Log file switch failed. Continuing to append to %s\n";
const char kWriteFailed[] =
    "Logging: Cannot write to log file %s. %s (%d). Records are lost until writing works again\n";
const char kBackupFailed[] = "Logging: Cannot copy log file %s to %s. %s (%d). Continuing to append to %s\n";
const char kRecordsMissing[] = "Logging: %lld records could not be written to the log since %s. %s (%d)";
const char kTemporarySuffix[] = ".tmp";
const char kLineEnd[] = "\r\n";
const char kLevelChanged[] = "Log level changed to %s by %s";
const char kStatistics[] =
    "Logging: Peak backlog: %d, Queue full: %d, Mcts initial %d, Mcts final: %d, Mct expansions: %d, Files written: %d";
constexpr int kMinKilobytes = 2;
constexpr int kMaxKilobytes = 262143;

size_t CountLineFeeds(const char* data, size_t length)
{
    return static_cast<size_t>(std::count(data, data + length, '\n'));
}

// Copies a record line as it goes to disk, each line feed as CR LF; returns the bytes stored.
size_t ToDisk(const char* data, size_t length, char* out)
{
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '\n')
            out[used++] = '\r';
        out[used++] = data[i];
    }
    return used;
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

CLogging::CLogging(IApplicationLog* application, const char* path, int maxKilobytes, int level, bool append,
                   ILogFiles* files)
    : m_application(application), m_files(files ? files : &CLogFiles::System()), m_level(level)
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
        // The record below, shown on standard error, is the report of this failure.
        BeginFailure(error, nullptr);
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
    if (m_state && m_state->fd >= 0) {
        m_files->Close(m_state->fd);
        m_state->fd = -1;
    }
    m_state.reset();
}

void CLogging::OpenAtStart(bool pathFits)
{
    LogState& state = *m_state;
    if (!pathFits) {
        errno = ENAMETOOLONG;
        return;
    }
    bool truncate = !state.append;
    char failure[kRecordSize];
    failure[0] = '\0';
    if (!state.append) {
        char backupName[LogState::kNameSize];
        NextBackupName(backupName, sizeof backupName);
        // An empty or missing log is not copied, so it never replaces an older backup.
        if (m_files->Size(state.path) > 0 && !BackUpAtStart(backupName, failure, sizeof failure))
            truncate = false;
    }
    state.fd = m_files->Open(state.path, truncate);
    if (state.fd < 0)
        return;
    if (!truncate) {
        int64_t size = m_files->Size(state.path);
        state.bytesWritten = size > 0 ? size : 0;
    }
    if (failure[0])
        AppendNote(failure);
}

// Copies the log to a temporary file and renames that over the backup, so a
// failed copy never leaves an empty or partial file in place of an older backup.
// On failure the report is printed and also left in failure for the log.
bool CLogging::BackUpAtStart(const char* backupName, char* failure, size_t size)
{
    LogState& state = *m_state;
    char temporary[LogState::kNameSize + sizeof kTemporarySuffix];
    snprintf(temporary, sizeof temporary, "%s%s", backupName, kTemporarySuffix);
    if (m_files->Copy(temporary, state.path) && m_files->Rename(temporary, backupName))
        return true;
    int error = errno != 0 ? errno : EIO;
    m_files->Remove(temporary);
    char errorText[kSystemErrorTextSize];
    snprintf(failure, size, kBackupFailed, state.path, backupName, SystemErrorText(error, errorText, sizeof errorText),
             error, state.path);
    fputs(failure, stderr);
    fflush(stderr);
    return false;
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
        SwitchIfDue();
    }
    WriteOut();
}

void CLogging::WriteNode(const Mct* node)
{
    LogState& state = *m_state;
    size_t length = node->length > 0 ? static_cast<size_t>(node->length) - 1 : 0;
    if (state.recordsBeforeRetry > 0)
        --state.recordsBeforeRetry;
    if (state.fd < 0) {
        fwrite(node->data, 1, length, stderr);
        if (state.failure.active)
            ++state.failure.recordsMissing;
        return;
    }
    AppendRecord(node->data, length);
}

// Adds one record line to the write buffer with every line feed as CR LF.
void CLogging::AppendRecord(const char* data, size_t length)
{
    LogState& state = *m_state;
    // Record lines are formatted into kRecordSize bytes, so twice that always fits the buffer.
    length = std::min(length, static_cast<size_t>(kRecordSize));
    size_t diskLength = length + CountLineFeeds(data, length);
    if (state.buffered + diskLength > sizeof state.writeBuffer || state.bufferedRecords == LogState::kBufferedRecords)
        WriteOut();
    state.buffered += ToDisk(data, length, state.writeBuffer + state.buffered);
    state.recordEnds[state.bufferedRecords++] = state.buffered;
}

// Puts a record of the logger's own at WARNING into the write buffer; without
// an open file it is not needed, since standard error has already shown it.
void CLogging::AppendNote(const char* text)
{
    if (m_state->fd < 0)
        return;
    char line[kRecordSize];
    int length = FormatRecord(text, static_cast<int>(strlen(text)), LOG_WARNING, line);
    AppendRecord(line, static_cast<size_t>(length) - 1);
}

void CLogging::WriteOut()
{
    LogState& state = *m_state;
    int count = state.bufferedRecords;
    if (count > 0) {
        int written = 0;
        if (state.fd >= 0 && (!state.failure.active || WriteMissingNote()))
            written = WriteRecords(state.writeBuffer, state.recordEnds, count);
        state.failure.recordsMissing += count - written;
    }
    state.buffered = 0;
    state.bufferedRecords = 0;
}

// Ends a failure spell with one WARNING record that says what the log is
// missing; false when that write fails too.
bool CLogging::WriteMissingNote()
{
    LogFailure& failure = m_state->failure;
    char errorText[kSystemErrorTextSize];
    char message[kStatisticsSize];
    snprintf(message, sizeof message, kRecordsMissing, static_cast<long long>(failure.recordsMissing), failure.since,
             SystemErrorText(failure.error, errorText, sizeof errorText), failure.error);
    char line[kRecordSize];
    int length = FormatRecord(message, static_cast<int>(strlen(message)), LOG_WARNING, line);
    char disk[2 * kRecordSize];
    size_t end = ToDisk(line, static_cast<size_t>(length) - 1, disk);
    if (WriteRecords(disk, &end, 1) != 1)
        return false;
    failure.active = false;
    failure.recordsMissing = 0;
    return true;
}

// Writes count whole records (ends holds where each one ends) and returns how
// many reached the file; a failed write starts a failure spell.
int CLogging::WriteRecords(const char* data, const size_t* ends, int count)
{
    LogState& state = *m_state;
    if (state.partialTail) {
        // Ends the piece that could not be cut off, so the next record starts its own line.
        size_t done = m_files->Write(state.fd, kLineEnd, sizeof kLineEnd - 1);
        state.bytesWritten += static_cast<int64_t>(done);
        if (done < sizeof kLineEnd - 1) {
            BeginFailure(errno, nullptr);
            return 0;
        }
        state.partialTail = false;
    }
    size_t length = ends[count - 1];
    errno = 0;
    size_t written = m_files->Write(state.fd, data, length);
    if (written >= length) {
        state.bytesWritten += static_cast<int64_t>(length);
        return count;
    }
    int error = errno != 0 ? errno : EIO;
    int whole = 0;
    while (whole < count && ends[whole] <= written)
        ++whole;
    size_t kept = whole > 0 ? ends[whole - 1] : 0;
    // A record that reached the disk only in part is cut off, so the file keeps whole lines.
    if (written > kept && !m_files->CutTail(state.fd, written - kept)) {
        kept = written;
        state.partialTail = true;
    }
    state.bytesWritten += static_cast<int64_t>(kept);
    if (error == EFBIG)
        state.switchForced = true;
    char errorText[kSystemErrorTextSize];
    char report[kRecordSize];
    snprintf(report, sizeof report, kWriteFailed, state.path, SystemErrorText(error, errorText, sizeof errorText),
             error);
    BeginFailure(error, report);
    return whole;
}

// Starts a failure spell unless one is running; report goes to standard error.
void CLogging::BeginFailure(int error, const char* report)
{
    LogFailure& failure = m_state->failure;
    if (failure.active)
        return;
    failure.active = true;
    failure.error = error != 0 ? error : EIO;
    failure.recordsMissing = 0;
    FormatTimestamp("", "", failure.since, sizeof failure.since);
    if (report) {
        fputs(report, stderr);
        fflush(stderr);
    }
}

void CLogging::SwitchIfDue()
{
    LogState& state = *m_state;
    if (state.recordsBeforeRetry > 0)
        return;
    if (state.fd < 0) {
        if (state.path[0])
            ReopenAfterFailure();
        return;
    }
    bool due = state.bytesWritten > state.sizeLimit.load(std::memory_order_relaxed) || state.switchForced;
    state.switchForced = false;
    // An empty file is never switched, so no backup is replaced by an empty one.
    if (!due || state.bytesWritten <= 0)
        return;
    char backupName[LogState::kNameSize];
    BackupName(backupName, sizeof backupName);
    SwitchLogFile(backupName);
}

void CLogging::BackupName(char* name, size_t size) const
{
    const LogState& state = *m_state;
    int counter = state.backupCounter.load(std::memory_order_relaxed);
    if (counter == 0)
        snprintf(name, size, "%s.bak", state.path);
    else
        snprintf(name, size, "%s.bak.%3.3d", state.path, counter);
}

void CLogging::AdvanceBackupCounter()
{
    std::atomic<int>& counter = m_state->backupCounter;
    int value = counter.load(std::memory_order_relaxed);
    counter.store(value >= kMaxBackupCounter ? 0 : value + 1, std::memory_order_relaxed);
}

void CLogging::NextBackupName(char* name, size_t size)
{
    BackupName(name, size);
    AdvanceBackupCounter();
}

// Renames the log to newName and starts a new one. When the rename fails the
// same file is reopened for appending and the same name is tried again later.
void CLogging::SwitchLogFile(const char* newName)
{
    LogState& state = *m_state;
    m_files->Close(state.fd);
    state.fd = -1;
    bool renamed = m_files->Rename(state.path, newName);
    int error = errno;
    if (!renamed && (error == EEXIST || error == ENOTEMPTY)) {
        m_files->Remove(newName);
        renamed = m_files->Rename(state.path, newName);
        error = errno;
    }
    if (renamed) {
        AdvanceBackupCounter();
        state.switchFailing = false;
        state.bytesWritten = 0;
    }
    // After a failed rename the same file is kept and appended to, never truncated.
    state.fd = m_files->Open(state.path, renamed);
    int openError = errno;
    if (!renamed)
        SwitchFailed(newName, error);
    if (state.fd < 0) {
        state.recordsBeforeRetry = kRetryRecords;
        char report[kRecordSize];
        snprintf(report, sizeof report, kReopenFailed, state.path);
        BeginFailure(openError, report);
    }
}

// Reports a failed rename once until a switch works again, and sets the wait
// before the next try.
void CLogging::SwitchFailed(const char* newName, int error)
{
    LogState& state = *m_state;
    state.recordsBeforeRetry = kRetryRecords;
    if (state.switchFailing)
        return;
    state.switchFailing = true;
    char errorText[kSystemErrorTextSize];
    char report[kRecordSize];
    snprintf(report, sizeof report, kRenameFailed, newName, SystemErrorText(error, errorText, sizeof errorText), error);
    fputs(report, stderr);
    if (state.fd >= 0) {
        fprintf(stderr, kSwitchFailed, state.path);
        AppendNote(report);
    }
    fflush(stderr);
}

// Opens the log again for appending after a failed open; the failure spell
// stays open until a record reaches the file.
void CLogging::ReopenAfterFailure()
{
    LogState& state = *m_state;
    state.fd = m_files->Open(state.path, false);
    if (state.fd < 0) {
        state.recordsBeforeRetry = kRetryRecords;
        return;
    }
    int64_t size = m_files->Size(state.path);
    state.bytesWritten = size > 0 ? size : 0;
}
