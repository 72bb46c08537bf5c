#pragma once
#include <cstdint>

#include "runtime/SpinLock.h"

class IApplicationLog;
struct PropertyNode;

// Byte-wise order of property keys as unsigned characters (the order of
// strcmp: case-sensitive, a prefix sorts first); -1, 0 or 1.
int ComparePropertyKeys(const char* left, const char* right);
// A stored value read as a number, as GetInt reads it.
int PropertyValueAsInt(const char* value);

// The key/value store that holds an application's configuration: values are
// byte strings kept with one extra NUL so that text values read in place,
// integers are stored as decimal text. Keys live in a splay tree ordered by
// ComparePropertyKeys. One spin lock serialises every tree operation, reads
// included, because a lookup re-arranges the tree; no operation logs or calls
// another locked operation while it holds the lock.
class CPropertyStore {
public:
    // Longest properties file path kept, in characters.
    static constexpr int kMaxPathLength = 259;
    // Longest key and value that a properties text line keeps (longer ones are cut).
    static constexpr int kMaxTextKeyLength = 127;
    static constexpr int kMaxTextValueLength = 2047;
    // Largest byte count that SetScrambled accepts.
    static constexpr unsigned kMaxScrambledCount = 65535;
    // Start value of the scrambler's running state unless SetScrambleStart
    // chose another; texts scrambled under one start value read back only
    // under the same one.
    static constexpr uint16_t kDefaultScrambleStart = 0x51A7;

    // An empty store that reports nothing.
    CPropertyStore();
    // An empty store that reports file errors at LOG_ERROR through the log
    // when it is not null.
    explicit CPropertyStore(IApplicationLog* application);
    ~CPropertyStore();
    CPropertyStore(const CPropertyStore&) = delete;
    CPropertyStore& operator=(const CPropertyStore&) = delete;

    // The value converted like atoi (leading white space, optional sign,
    // leading digits; no digits gives 0; out of range saturates at INT_MIN or
    // INT_MAX), or defaultValue when the key is missing.
    int GetInt(const char* key, int defaultValue);
    // Copies min(length, size - 1) value bytes and a NUL and returns the count.
    // Size 0: -1 and the buffer is left alone. Missing key: "" and -1.
    int GetString(const char* key, char* buffer, unsigned size);

    // Called by VisitPrefixed for each key that begins with the prefix: the
    // rest of the key after the prefix, the value (its bytes and a NUL, as
    // GetString reads them) and its length. The store's lock is held: the
    // visitor must not use the store.
    using PrefixVisitor = void (*)(void* context, const char* name, const char* value, int length);
    // Visits every key that begins with the prefix, in ascending key order,
    // under one lock, and returns how many: the keys of one record read in one
    // pass instead of one look-up each. A null prefix or visitor visits none.
    int VisitPrefixed(const char* prefix, PrefixVisitor visit, void* context);

    // Null data removes the key and returns 1 whether or not it existed. The
    // same count and bytes as stored: nothing changes, 0. Otherwise the value
    // is stored, 1. A null key, a negative count or a failed allocation: -1
    // and nothing changes.
    int SetBytes(const char* key, const void* data, int count);
    int SetString(const char* key, const char* text);
    int SetInt(const char* key, int value);
    // Key missing: stores the text, 1. Key present: the value (read as text,
    // so cut at an embedded NUL) followed by the text; returns the new length.
    // -1 on a null argument or a failed allocation.
    int AppendString(const char* key, const char* text);
    // Removes the key: 1 when removed or when the key is null, 0 when missing.
    // Takes the lock only when lock is set.
    int Remove(const char* key, int lock);
    // Removes every entry, in ascending key order.
    void Clear();
    // Stores every entry of the other store in ascending key order through
    // SetBytes, so equal keys take the other store's value. The other store is
    // walked without its lock: it must be a store no other thread uses.
    void MergeFrom(CPropertyStore& other);

    // Stores the bytes as scrambled text (two capital letters 'A'..'Y' per
    // byte) and returns SetBytes's result; -1 when count exceeds
    // kMaxScrambledCount or the text cannot be allocated.
    int SetScrambled(const char* key, const unsigned char* data, unsigned count);
    // Decodes up to size bytes into the buffer (no terminator) and returns the
    // count; a stored text of odd length leaves its last letter undecoded.
    // buffer[0] is set to 0 first when size > 0. Missing key: -1.
    int GetScrambled(const char* key, unsigned char* buffer, int size);
    // Chooses the scrambler's start value; set it before the store is shared.
    void SetScrambleStart(uint16_t start) { m_scrambleStart = start; }
    uint16_t ScrambleStart() const { return m_scrambleStart; }

    // Writes the store as properties text ("key=value" lines in ascending key
    // order, blank ! # : = and backslash escaped by a backslash) and a NUL.
    // Returns the text length + 1, or -1 when the buffer is too small (each
    // entry needs 2 x (key length + value length) + 3 bytes of room).
    int Serialize(char* buffer, int size);
    // Adds the entries of properties text (LF, CR LF or CR line ends); a later
    // line wins over an earlier one with the same key. Returns length.
    int ParseText(const char* text, int length);

    // Remembers the path (also when the file is missing, so that SaveFile can
    // create it) and adds the file's entries. 0 for an empty path, a path
    // longer than kMaxPathLength (refused and not remembered) or a file that
    // cannot be read; 1 otherwise. Besides the line reports of ParseText,
    // only a refused path is reported (a missing file is no error).
    int LoadFile(const char* path);
    // Writes the store to the remembered path with CR LF line ends, mode 0600,
    // through a temporary file in the same folder that is flushed and renamed
    // over the old file. Refuses a store whose keys or values hold CR or LF
    // (they would not load back). 1 on success; 0 with a report otherwise.
    int SaveFile();
    const char* Path() const { return m_path; }

private:
    int RemoveHeld(const char* key);
    void ParseLine(const char* line, int length);
    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));

    char m_path[kMaxPathLength + 1] = {};
    CSpinLock m_lock;
    PropertyNode* m_root = nullptr;
    IApplicationLog* m_application = nullptr;
    uint16_t m_scrambleStart = kDefaultScrambleStart;
};
