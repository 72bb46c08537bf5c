/*
 * Moves SSH host-key fingerprints between the slots of the key holders and a text file. Loading
 * reads the whole file, parses it line by line and offers each fingerprint to the holders whose
 * address and port match. Saving walks the holders, builds the complete text in memory and then
 * replaces the file, or removes it when no line came out. The writer refuses values that the
 * parser would not read back, so the checks on both sides must change together. File and slots are
 * touched under one lock, which the caller may already hold.
 */
#include "app/SshKeyStore.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "platform/SystemErrorText.h"
#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

constexpr char kLoading[] = "Loading SSH saved public keys";
constexpr char kLoaded[] = "Loaded %d SSH saved public keys";
constexpr char kSaving[] = "Saving the current SSH public keys";
constexpr char kSaved[] = "Saved %d SSH public keys";
constexpr char kDeleting[] = "Deleting the SSH public keys";
constexpr char kReadFailed[] = "Unable to read the SSH public keys file '%s': %s";
constexpr char kWriteFailed[] = "Unable to save the SSH public keys file '%s': %s";
constexpr char kDeleteFailed[] = "Unable to delete the SSH public keys file '%s': %s";
constexpr char kAddressRefused[] =
    "SSH public key not saved: host service address '%.*s' port %d cannot be written to the key file";
constexpr char kFingerprintRefused[] =
    "SSH public key of %s:%d not saved: its fingerprint is longer than %d characters or holds a blank or line break";

// Counted without the line feed: a line of 2047 characters is parsed, one of 2048 is skipped.
constexpr size_t kMaxLineLength = 2047;
constexpr size_t kMaxHostLength = 1022;
// Eighteen digits stay below the largest long long, so ParsePort cannot overflow while it adds
// them up.
constexpr size_t kMaxPortLength = 18;
// Shared by the parser and the writer's check. The CR in it lets a file with CR LF line ends load
// without a stray character on each fingerprint.
constexpr char kFingerprintEnds[] = " \t\r\n";

// One well-formed line of the file, pointing into the file's text.
struct SavedKeyLine {
    int slot;
    // Neither text is terminated, and both last only as long as the file's text, so LoadText
    // copies them before use.
    const char* host;
    size_t hostLength;
    long long port;
    const char* fingerprint;
    size_t fingerprintLength;
};

// Takes the lock unless the caller holds it already, and releases what it took.
class CSshKeyLockScope {
public:
    // A null m_lock means that the lock belongs to the caller, and the destructor then leaves it
    // held. Passing false while holding the lock would take it a second time.
    CSshKeyLockScope(CSpinLock& lock, bool lockHeld) : m_lock(lockHeld ? nullptr : &lock)
    {
        if (m_lock)
            m_lock->Lock();
    }
    ~CSshKeyLockScope()
    {
        if (m_lock)
            m_lock->Unlock();
    }
    CSshKeyLockScope(const CSshKeyLockScope&) = delete;
    CSshKeyLockScope& operator=(const CSshKeyLockScope&) = delete;

private:
    CSpinLock* m_lock;
};

// The length of the text before the first of the stop characters, or before the end.
size_t SpanUntil(const char* text, size_t length, const char* stops)
{
    // strchr also finds the terminator of the stop list, so a NUL in the text ends the span as
    // well.
    size_t n = 0;
    while (n < length && strchr(stops, text[n]) == nullptr)
        ++n;
    return n;
}

// A non-zero decimal number of 1 to 18 digits and nothing else.
bool ParsePort(const char* text, size_t length, long long* port)
{
    if (length == 0 || length > kMaxPortLength)
        return false;
    long long value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    *port = value;
    // Leading zeros are accepted, so "022" gives 22, while "0" and "000" are refused.
    return value != 0;
}

// "1;host:port;fingerprint" or "2;...", where the fingerprint ends at the first
// blank, tab, CR, LF or the end of the line and anything after it is ignored.
bool ParseSavedKeyLine(const char* line, size_t length, SavedKeyLine* parsed)
{
    if (length < 2 || (line[0] != '1' && line[0] != '2') || line[1] != ';')
        return false;
    // The fields become C strings later; a NUL inside the host would cut it short and could make
    // it match another host.
    if (memchr(line, '\0', length) != nullptr)
        return false;
    const char* end = line + length;
    const char* host = line + 2;
    // The first colon ends the host, and later ones may belong to the fingerprint:
    // "2;alpha:22;ab:cd note" gives the host "alpha", port 22 and the fingerprint "ab:cd".
    const char* colon = static_cast<const char*>(memchr(host, ':', static_cast<size_t>(end - host)));
    if (!colon || static_cast<size_t>(colon - host) > kMaxHostLength)
        return false;
    const char* port = colon + 1;
    const char* semicolon = static_cast<const char*>(memchr(port, ';', static_cast<size_t>(end - port)));
    if (!semicolon || !ParsePort(port, static_cast<size_t>(semicolon - port), &parsed->port))
        return false;
    const char* fingerprint = semicolon + 1;
    size_t fingerprintLength = SpanUntil(fingerprint, static_cast<size_t>(end - fingerprint), kFingerprintEnds);
    // An empty fingerprint remembers nothing, so such a line is malformed too.
    if (fingerprintLength == 0 || fingerprintLength > static_cast<size_t>(kSshFingerprintMaxLength))
        return false;
    // The output is complete only from here on; an earlier refusal may already have written the
    // port.
    parsed->slot = line[0] == '1' ? kSshKeySlotProtocol1 : kSshKeySlotProtocol2;
    parsed->host = host;
    parsed->hostLength = static_cast<size_t>(colon - host);
    parsed->fingerprint = fingerprint;
    parsed->fingerprintLength = fingerprintLength;
    return true;
}

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Host names compare without regard to case, independently of the locale.
bool SameHost(const char* configured, const char* host)
{
    if (!configured)
        return false;
    // Needs no test for the end of host: its terminator differs from any character still left in
    // configured. "alpha" against "alphabet" leaves the loop at "b" and fails the final test.
    while (*configured && AsciiLower(*configured) == AsciiLower(*host)) {
        ++configured;
        ++host;
    }
    return *configured == '\0' && *host == '\0';
}

// True when a line with this address and port reads back as written.
bool IsWritableAddress(const char* address, int port)
{
    // A colon would end the host too early. The address "::1" with port 22 would read back as an
    // empty host and the port text ":1:22", which ParsePort refuses.
    return address && port > 0 && strlen(address) <= kMaxHostLength && strpbrk(address, ":\r\n") == nullptr;
}

bool IsWritableFingerprint(const char* fingerprint)
{
    return strlen(fingerprint) <= static_cast<size_t>(kSshFingerprintMaxLength) &&
           strpbrk(fingerprint, kFingerprintEnds) == nullptr;
}

}  // namespace

// Neither the log nor the holder list is owned; both are used through the pointers given here.
CSshKeyStore::CSshKeyStore(const char* path, IApplicationLog* log, ISshKeyHolderList* holders)
    : m_path(path ? path : ""), m_log(log), m_holders(holders)
{
}

void CSshKeyStore::Log(int level, const char* format, ...)
{
    if (!m_log)
        return;
    va_list arguments;
    va_start(arguments, format);
    m_log->LogV(level, format, arguments);
    va_end(arguments);
}

int CSshKeyStore::Load(bool lockHeld)
{
    Log(LOG_INFO, kLoading);
    int count = 0;
    {
        CSshKeyLockScope scope(m_sshKeyLock, lockHeld);
        char* text = nullptr;
        size_t length = 0;
        // On failure errno is read before any other call can change it. A missing file just means
        // that nothing was saved yet, so it is not logged and the count stays 0.
        if (ReadWholeFile(m_path.c_str(), true, &text, &length)) {
            count = LoadText(text, length);
            delete[] text;
        } else if (int error = errno; error != ENOENT) {
            char buffer[kSystemErrorTextSize];
            Log(LOG_ERROR, kReadFailed, m_path.c_str(), SystemErrorText(error, buffer, sizeof buffer));
        }
    }
    Log(LOG_INFO, kLoaded, count);
    return count;
}

int CSshKeyStore::LoadText(const char* text, size_t length)
{
    int count = 0;
    const char* end = text + length;
    for (const char* line = text; line < end;) {
        const char* lineFeed = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* lineEnd = lineFeed ? lineFeed : end;
        size_t lineLength = static_cast<size_t>(lineEnd - line);
        SavedKeyLine parsed;
        // A line too long to be taken is skipped whole, so its tail is never read as a line.
        if (lineLength <= kMaxLineLength && ParseSavedKeyLine(line, lineLength, &parsed)) {
            // The length checks in ParseSavedKeyLine are what keep the copies below inside these
            // buffers, terminator included.
            char host[kMaxHostLength + 1];
            char fingerprint[kSshFingerprintMaxLength + 1];
            memcpy(host, parsed.host, parsed.hostLength);
            host[parsed.hostLength] = '\0';
            memcpy(fingerprint, parsed.fingerprint, parsed.fingerprintLength);
            fingerprint[parsed.fingerprintLength] = '\0';
            StoreFingerprint(parsed.slot, host, parsed.port, fingerprint);
            ++count;
        }
        line = lineEnd + 1;
    }
    return count;
}

// Several holders may share an address and port, and each of them gets the fingerprint. When two
// lines name the same host, port and slot, the later line is stored last. Slots that no line names
// keep what they had.
void CSshKeyStore::StoreFingerprint(int slot, const char* host, long long port, const char* fingerprint)
{
    if (!m_holders)
        return;
    m_holders->VisitSshKeyHolders([&](ISshKeyHolder& holder) {
        if (holder.GetPort() == port && SameHost(holder.GetConfiguredAddress(), host))
            holder.SetSavedKeySlot(slot, fingerprint);
    });
}

int CSshKeyStore::Save(bool lockHeld)
{
    Log(LOG_INFO, kSaving);
    int count = 0;
    bool failed = false;
    {
        CSshKeyLockScope scope(m_sshKeyLock, lockHeld);
        std::string text;
        // Built and written under the same lock, so the file matches the slots as they were at one
        // moment. A count of 0 leads to removal, since an old file would bring back fingerprints
        // that are no longer held.
        count = BuildText(text);
        if (count == 0) {
            RemoveFile();
        } else if (int error = ReplaceFileWithText(m_path.c_str(), text.data(), text.size()); error != 0) {
            char buffer[kSystemErrorTextSize];
            Log(LOG_ERROR, kWriteFailed, m_path.c_str(), SystemErrorText(error, buffer, sizeof buffer));
            // The closing log line then says 0 saved, while the caller gets -1 and can tell a
            // failed write from having nothing to write.
            count = 0;
            failed = true;
        }
    }
    Log(LOG_INFO, kSaved, count);
    return failed ? -1 : count;
}

int CSshKeyStore::BuildText(std::string& text)
{
    int count = 0;
    if (!m_holders)
        return 0;
    m_holders->VisitSshKeyHolders([&](ISshKeyHolder& holder) {
        for (int slot = 0; slot < kSshKeySlotCount; ++slot) {
            const char* fingerprint = holder.GetSavedKeySlot(slot);
            // Empty slots are passed over silently; a refused line is logged by AppendLine and not
            // counted.
            if (fingerprint && *fingerprint &&
                AppendLine(text, slot, holder.GetConfiguredAddress(), holder.GetPort(), fingerprint))
                ++count;
        }
    });
    return count;
}

// Appends "1;%s:%d;%s\n" or "2;%s:%d;%s\n", unless the line would not read
// back as written or would break into further lines.
bool CSshKeyStore::AppendLine(std::string& text, int slot, const char* address, int port, const char* fingerprint)
{
    if (!IsWritableAddress(address, port)) {
        const char* shown = address ? address : "";
        // The address is shown up to its first line break, so the message stays on one line.
        Log(LOG_ERROR, kAddressRefused, static_cast<int>(strcspn(shown, "\r\n")), shown, port);
        return false;
    }
    if (!IsWritableFingerprint(fingerprint)) {
        Log(LOG_ERROR, kFingerprintRefused, address, port, kSshFingerprintMaxLength);
        return false;
    }
    // Both checks are done before the first append, so a refusal leaves no partial line in the
    // text.
    text += slot == kSshKeySlotProtocol1 ? "1;" : "2;";
    text += address;
    text += ':';
    text += std::to_string(port);
    text += ';';
    text += fingerprint;
    text += '\n';
    return true;
}

void CSshKeyStore::RemoveFile()
{
    // A file that is already gone counts as removed.
    if (unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        char buffer[kSystemErrorTextSize];
        Log(LOG_ERROR, kDeleteFailed, m_path.c_str(), SystemErrorText(errno, buffer, sizeof buffer));
    }
}

void CSshKeyStore::Delete(bool lockHeld)
{
    Log(LOG_INFO, kDeleting);
    CSshKeyLockScope scope(m_sshKeyLock, lockHeld);
    // The slots are emptied even when the file cannot be removed; that failure is only logged.
    RemoveFile();
    if (!m_holders)
        return;
    m_holders->VisitSshKeyHolders([](ISshKeyHolder& holder) {
        for (int slot = 0; slot < kSshKeySlotCount; ++slot)
            holder.SetSavedKeySlot(slot, nullptr);
    });
}

bool CSshKeyStore::CopyFingerprint(const ISshKeyHolder& holder, int slot, char* buffer, size_t capacity,
                                   bool lockHeld)
{
    // Tested first because the next statement writes the terminator, which needs room for one
    // character.
    if (capacity == 0)
        return false;
    buffer[0] = '\0';
    CSshKeyLockScope scope(m_sshKeyLock, lockHeld);
    const char* fingerprint = holder.GetSavedKeySlot(slot);
    if (!fingerprint || !*fingerprint)
        return false;
    size_t length = strlen(fingerprint);
    // A fingerprint that does not fit is refused, not shortened, since a cut one would no longer
    // compare equal. One of 47 characters needs a capacity of 48.
    if (length >= capacity)
        return false;
    memcpy(buffer, fingerprint, length + 1);
    return true;
}
