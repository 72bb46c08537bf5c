#pragma once

class IApplicationLog;

// One configuration error: "Line %d: %s", kept in the order it was added.
struct CErrorListEntry {
    CErrorListEntry* next = nullptr;
    // The field that points to this entry (the list head or the previous next).
    CErrorListEntry** previousNext = nullptr;
    char* message = nullptr;
};

// The ordered list of configuration errors, filled by the parser and its
// cross-checks and shown in the log, on standard error and in the web editor.
// An intrusive tail queue that owns its entries.
class CErrorList {
public:
    static constexpr int kMaxMessageLength = 1024;
    // Entries kept; further errors are only counted, so that a text full of
    // errors (pairwise duplicates grow with the square of the statements)
    // cannot exhaust memory.
    static constexpr int kMaxEntries = 1000;

    CErrorList() = default;
    ~CErrorList();
    CErrorList(const CErrorList&) = delete;
    CErrorList& operator=(const CErrorList&) = delete;

    // Formats the message printf-style (cut to 1024 characters), prefixes
    // "Line %d: " (the whole cut to 1024 characters) and appends it. When
    // memory runs out the message is dropped; past kMaxEntries it is only
    // counted.
    void Add(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The text of entry n counted from 0, or " " when there are fewer entries.
    const char* GetMessage(int n) const;
    // Every error added, kept or only counted.
    int Count() const { return m_count; }
    // Logs every entry at the level ("%s") and prints it with a line feed to
    // standard error, and then the number of errors only counted. The log
    // may be null; the entries are printed all the same.
    void Report(IApplicationLog* log, int level) const;
    // Frees every entry.
    void Clear();

private:
    CErrorListEntry* m_first = nullptr;
    CErrorListEntry** m_last = &m_first;
    int m_count = 0;
    int m_kept = 0;
};
