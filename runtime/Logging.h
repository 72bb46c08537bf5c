#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/InternalPipe.h"
#include "runtime/LogFiles.h"
#include "runtime/LogLevel.h"
#include "runtime/RecordPool.h"
#include "runtime/Thread.h"

class IApplicationLog;

// One queued log record. Nodes come from the logger's record pool and cycle
// between its free list and the queue.
struct Mct {
    static constexpr int kInlineSize = 256;
    static constexpr int kKindText = 0;
    static constexpr int kKindStop = 1;

    Mct() { inlineData[0] = '\0'; }
    Mct(const Mct&) = delete;
    Mct& operator=(const Mct&) = delete;

    // Frees a heap copy and empties the node for its next record.
    void Reset();

    char tag[4] = {'M', 'C', 'T', '\0'};
    Mct* next = nullptr;
    int kind = kKindText;
    // Bytes of data; for a text record the line including its terminating NUL.
    int length = 0;
    // The inline buffer, or a heap copy for data of kInlineSize - 1 bytes or more.
    char* data = inlineData;
    char inlineData[kInlineSize];
};

// A spell in which records do not reach the log file. Standard error hears
// of it when it starts; the log gets one record about it when writing works again.
struct LogFailure {
    static constexpr int kTimeSize = 32;

    bool active = false;
    // The error that started it and when.
    int error = 0;
    char since[kTimeSize] = {};
    // Records lost or shown only on standard error since then.
    int64_t recordsMissing = 0;
};

// Everything the logger shares between the posting threads and its own thread.
struct LogState {
    static constexpr int kQueueSlots = 65536;
    static constexpr int kQueueWaitMs = 4900;
    static constexpr int kPathSize = 1024;
    static constexpr int kNameSize = kPathSize + 32;
    static constexpr int kWriteBufferSize = 65536;
    static constexpr int kBufferedRecords = 1024;

    LogState();
    ~LogState();
    LogState(const LogState&) = delete;
    LogState& operator=(const LogState&) = delete;

    int fd = -1;
    CRecordPool<Mct> nodes;
    CInternalPipe2 queue;
    char path[kPathSize];
    bool append = false;
    std::atomic<int64_t> sizeLimit{0};
    // Bytes on disk (line feeds counted as CR LF) since the file was opened or switched.
    int64_t bytesWritten = 0;
    std::atomic<int> backupCounter{0};
    // Records as they go to disk (each line feed as CR LF), and where each ends.
    char writeBuffer[kWriteBufferSize];
    size_t buffered = 0;
    size_t recordEnds[kBufferedRecords];
    int bufferedRecords = 0;
    // A failed write left part of a record that could not be cut off again.
    bool partialTail = false;
    // A write failed because the file is too large: a new file helps.
    bool switchForced = false;
    // After a failed switch or open, the records to handle before the next try.
    int recordsBeforeRetry = 0;
    // A switch failed and has been reported; cleared by the next good switch.
    bool switchFailing = false;
    LogFailure failure;
};

// The process-wide logger: a thread ("Logging") that takes formatted records
// from a queue and writes them in batches to the log file, rotating it by size
// into ".bak" and ".bak.001" to ".bak.099". Without an open file, records go to
// standard error. A failed write, switch or open is reported on standard error
// once and in the log when writing works again; a failed switch or open is
// tried again only after kRetryRecords more records, and an empty file is never
// switched, so a full disk neither spins nor replaces backups with empty files.
class CLogging : public CThread {
public:
    static constexpr int kRecordSize = 4000;
    static constexpr int kMaxLineLength = 3996;
    static constexpr int kBatchSize = 800;
    static constexpr int kInitialNodes = 512;
    static constexpr int kStatisticsSize = 512;
    static constexpr int kMaxBackupCounter = 99;
    static constexpr int64_t kDefaultMaxBytes = 2097152;
    static constexpr int kRetryRecords = 1000;

    // Opens (or, when appending, continues) the log file at path; a fresh start
    // first copies an existing log to "<path>.bak", and appends to the old log
    // when that copy fails. files gives the file operations (the real file
    // system when null) and must outlive the logger.
    CLogging(IApplicationLog* application, const char* path, int maxKilobytes, int level, bool append,
             ILogFiles* files = nullptr);
    ~CLogging() override;

    void Run() override;
    // Queues the statistics record and the stop record; returns at once.
    void Stop() override;

    // Queues the text as one record; the caller has checked the level.
    void Log(const char* text, int level);
    void LogRecord(const char* text, int length, int level);

    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    // Sets the level and logs the change with the CRITICAL tag whatever the level.
    void SetLevel(int level, const char* who);

    void SetMaxKilobytes(int kilobytes);
    int64_t GetMaxBytes() const;
    // Kilobytes x 1024 for 2 to 262143 kilobytes, else kDefaultMaxBytes.
    static int64_t MaxBytesForKilobytes(int kilobytes);

    IApplicationLog* GetApplication() const { return m_application; }

    // Fills a node with length bytes of data: inline when short, else into
    // heapCopy (length + 1 bytes). Without a heap copy the data is cut to 255
    // bytes, and a text record cut that way still ends in a line feed.
    static void FillNode(Mct* node, int kind, const char* data, int length, char* heapCopy);

private:
    int FormatRecord(const char* text, int length, int level, char* line) const;
    void PostText(const char* line, int length);
    void Post(int kind, const char* data, int length);
    void OpenAtStart(bool pathFits);
    bool BackUpAtStart(const char* backupName, char* failure, size_t size);

    void WriteNode(const Mct* node);
    void AppendRecord(const char* data, size_t length);
    void AppendNote(const char* text);
    void WriteOut();
    bool WriteMissingNote();
    int WriteRecords(const char* data, const size_t* ends, int count);
    void BeginFailure(int error, const char* report);

    void SwitchIfDue();
    void BackupName(char* name, size_t size) const;
    void AdvanceBackupCounter();
    void NextBackupName(char* name, size_t size);
    void SwitchLogFile(const char* newName);
    void SwitchFailed(const char* newName, int error);
    void ReopenAfterFailure();

    // Set by the logging thread when it takes the stop record.
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<LogState> m_state;
    IApplicationLog* m_application;
    ILogFiles* m_files;
    std::atomic<int> m_level;
};
