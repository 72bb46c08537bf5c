/*
 * Reads the web account from the property or the account file, and writes it back with its texts
 * enciphered. Load fetches "Web.pass", has LoadFile sort the file's lines when a file is named,
 * then splits user from password and may save at once. Save and WriteText each hand Rewrite a
 * function that appends lines; Rewrite supplies the key and the marker line, holds the lock and
 * replaces the file. Load must come before either, since it sets m_path, and an empty m_path means
 * that there is no file to write.
 */
#include "web/AccountFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SystemErrorText.h"
#include "platform/TextFile.h"
#include "runtime/InetAddress.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "web/AccountCipher.h"
#include "web/AccountFileKey.h"
#include "web/WebApplication.h"
#include "web/WebLog.h"

namespace {

constexpr size_t kLineSize = 1024;
// kMarkerLine begins with this text, so a file that Rewrite wrote reads as marked. Only the prefix
// is compared, so the rest of the line may differ.
constexpr char kMarkerPrefix[] = "#Encrypt";

// A text buffer that is wiped when it goes out of scope.
template <size_t N>
struct SecretText {
    SecretText() { data[0] = '\0'; }
    // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is made not
    // to be.
    ~SecretText() { OPENSSL_cleanse(data, sizeof data); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    char data[N];
};

// "Web.pass" as the account comes from it: "uid:password", or "@" and the
// account file's name ("@http.cfg" when the property is missing or empty).
void ReadWebPass(IWebApplication* application, char* pass, size_t size)
{
    CPropertyStore* properties = application->GetProperties();
    int count = properties ? properties->GetScrambled("Web.pass", reinterpret_cast<unsigned char*>(pass),
                                                      static_cast<int>(size - 1))
                           : -1;
    pass[count > 0 ? count : 0] = '\0';
    if (!pass[0])
        snprintf(pass, size, "%s", CAccountFile::kDefaultPass);
}

void WipeString(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Copies at most size - 1 characters and closes with a zero, so longer text is cut silently: 200
// characters into a 128-byte field leave 127. size must not be 0, as size - 1 would wrap round.
void CopyCut(char* out, size_t size, const char* text, size_t length)
{
    if (length > size - 1)
        length = size - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace

void WebAccount::Wipe()
{
    // The zeros also leave each text empty, which Load relies on to see that no pass phrase was
    // read.
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(password, sizeof password);
    OPENSSL_cleanse(passPhrase, sizeof passPhrase);
    filters.clear();
    keptEnciphered = 0;
}

int CAccountFile::FilePath(IWebApplication* application, char* path, size_t size)
{
    SecretText<kPassSize> pass;
    ReadWebPass(application, pass.data, sizeof pass.data);
    if (size == 0)
        return -1;
    path[0] = '\0';
    if (pass.data[0] != '@')
        return 0;
    snprintf(path, size, "%s", pass.data + 1);
    return application->ResolvePath(path, size) ? 1 : -1;
}

int CAccountFile::Load(WebAccount& account, int notKeptEnciphered)
{
    account.Wipe();
    m_path[0] = '\0';
    SecretText<kPassSize> pass;
    ReadWebPass(m_application, pass.data, sizeof pass.data);

    SecretText<kPassSize> accountText;
    int marker = 0;
    int enciphered = 0;
    bool fromFile = pass.data[0] == '@';
    if (fromFile) {
        snprintf(m_path, sizeof m_path, "%s", pass.data + 1);
        if (!m_application->ResolvePath(m_path, sizeof m_path)) {
            char text[kSystemErrorTextSize];
            Log(LOG_ERROR, "HTTP service acct info file '%s' cannot be opened. Service not started. %s (%d)", m_path,
                SystemErrorText(ENAMETOOLONG, text, sizeof text), ENAMETOOLONG);
            fprintf(stderr, "HTTP service acct info file '%s' cannot be opened. HTTP service not started.\n", m_path);
            // An unresolved path must not stay, or Save would take it for the file to replace.
            m_path[0] = '\0';
            return 0;
        }
        if (!LoadFile(account, accountText.data, &marker, &enciphered)) {
            account.Wipe();
            return 0;
        }
    } else if (strchr(pass.data, ':')) {
        snprintf(accountText.data, sizeof accountText.data, "%s", pass.data);
    } else {
        Log(LOG_ERROR, "-u command line option not uid:password or @file. HTTP Service not started.");
        fprintf(stderr, "-u command line option not uid:password or @file. HTTP service not started.\n");
        return 0;
    }

    // LoadFile has already seen a colon in the line, but it can still be missing here when it
    // stood beyond the 511 characters kept in accountText.
    char* colon = strchr(accountText.data, ':');
    if (!colon) {
        Log(LOG_ERROR, "HTTP service account info not uid:password or @file. Service not started.");
        fprintf(stderr, "HTTP service account info not uid:password or @file. HTTP service not started.\n");
        account.Wipe();
        return 0;
    }
    CopyCut(account.user, sizeof account.user, accountText.data, static_cast<size_t>(colon - accountText.data));
    CopyCut(account.password, sizeof account.password, colon + 1, strlen(colon + 1));
    // Without a stored pass phrase, the password with " 2" after it serves: "secret" gives "secret
    // 2". The buffer takes the longest case, 127 + 2 + 1 = 130 bytes, and CopyCut then cuts the
    // result to 127 characters.
    if (!account.passPhrase[0]) {
        SecretText<WebAccount::kTextSize + 2> passPhrase;
        snprintf(passPhrase.data, sizeof passPhrase.data, "%s 2", account.password);
        CopyCut(account.passPhrase, sizeof account.passPhrase, passPhrase.data, strlen(passPhrase.data));
    }

    // Only the marker is dropped. A file with an enciphered line is still rewritten below, and
    // Rewrite puts the marker line in again.
    if (notKeptEnciphered)
        marker = 0;
    account.keptEnciphered = marker;
    if (CPropertyStore* properties = m_application->GetProperties())
        properties->SetInt("Web.code", marker);
    // A marked file in the clear becomes enciphered now; a clear file without
    // the marker stays as it is until the account is next saved.
    if (fromFile && (marker || enciphered))
        Save(account);
    return 1;
}

int CAccountFile::LoadFile(WebAccount& account, char* accountText, int* marker, int* enciphered)
{
    std::string text;
    if (!ReadFileText(text))
        return 0;
    Log(LOG_DEBUG, "HTTP service: Reading acct info file '%s' ", m_path);

    // Without a key the clear lines still read; an enciphered line then fails.
    char keyText[kAccountKeyTextSize];
    int haveKey = LoadAccountFileKey(m_application, keyText, 1);

    AccountTextReader reader{text.data(), text.data() + text.size()};
    SecretText<kLineSize> line;
    int texts = 0;
    int filterLines = 0;
    int result = 1;
    for (;;) {
        int lineEnciphered = 0;
        int status = ReadAccountLine(line.data, reader, haveKey ? keyText : nullptr, sizeof line.data, &lineEnciphered);
        if (status == kAccountLineEnd)
            break;
        if (status == kAccountLineBad) {
            result = Refuse("HTTP service account info file format error. Service not started.",
                            "HTTP service account info file format error. HTTP service not started.\n", nullptr);
            break;
        }
        if (lineEnciphered)
            *enciphered = 1;
        // Only clear lines are comments: an enciphered text that begins with
        // "#" (a pass phrase, say) must keep its place among the texts.
        if (line.data[0] == '#' && !lineEnciphered) {
            if (strncmp(line.data, kMarkerPrefix, sizeof kMarkerPrefix - 1) == 0)
                *marker = 1;
            continue;
        }
        CInetAddress address;
        if (texts == 0) {
            if (!strchr(line.data, ':')) {
                result = Refuse("HTTP service account info file format error. Service not started.",
                                "HTTP service account info file format error. HTTP service not started.\n", nullptr);
                break;
            }
            CopyCut(accountText, kPassSize, line.data, strlen(line.data));
        } else if (texts == 1) {
            // An address in second place would otherwise become the pass phrase and drop out of
            // the filters, so a file with filters but no pass phrase is refused.
            if (address.ParseCidr(line.data)) {
                result = Refuse("HTTP service admin acct info format error. Service not started.",
                                "HTTP service admin acct info format error. HTTP service not started.\n", nullptr);
                break;
            }
            CopyCut(account.passPhrase, sizeof account.passPhrase, line.data, strlen(line.data));
        } else {
            ++filterLines;
            if (address.ParseCidr(line.data)) {
                account.filters.emplace_back(address.FormatCidr());
                Log(LOG_INFO, "HTTP service: Loaded access filter %s\n", line.data);
            } else {
                Log(LOG_ERROR, "HTTP service: Ignoring invalid filter address '%s'.", line.data);
            }
        }
        ++texts;
    }
    // Errors leave the loop by break rather than return, so that the key and the file's text are
    // wiped on those paths too.
    OPENSSL_cleanse(keyText, sizeof keyText);
    WipeString(text);
    if (!result)
        return 0;
    if (texts == 0)
        return Refuse("HTTP service acct info file '%s' cannot be read. Service not started.",
                      "HTTP service acct info file '%s' cannot be read. HTTP service not started.\n", m_path);
    // Two misspelt filters give filterLines 2 and an empty list, which is refused; one good filter
    // beside them is enough to start. A file with no filter lines at all is accepted.
    if (filterLines > 0 && account.filters.empty())
        return Refuse("HTTP service acct info file '%s' has no valid filter address. Service not started.",
                      "HTTP service acct info file '%s' has no valid filter address. HTTP service not started.\n",
                      m_path);
    return 1;
}

int CAccountFile::ReadFileText(std::string& text)
{
    // O_NONBLOCK keeps open from waiting for a writer when the path names a FIFO; the check for a
    // regular file then refuses it. fstat asks about the opened descriptor, so the file checked is
    // the file read.
    int fd = open(m_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int error = fd < 0 ? errno : 0;
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) != 0)
        error = errno;
    else if (fd >= 0 && !S_ISREG(status.st_mode))
        error = EINVAL;
    if (error != 0) {
        if (fd >= 0)
            close(fd);
        char errorText[kSystemErrorTextSize];
        Log(LOG_ERROR, "HTTP service acct info file '%s' cannot be opened. Service not started. %s (%d)", m_path,
            SystemErrorText(error, errorText, sizeof errorText), error);
        fprintf(stderr, "HTTP service acct info file '%s' cannot be opened. HTTP service not started.\n", m_path);
        return 0;
    }
    bool tooLarge = status.st_size > static_cast<off_t>(kMaxFileSize);
    // The buffer has one byte more than the limit, which shows a file that grew after fstat: 65536
    // bytes pass, 65537 do not. A file too large or a failed allocation leaves buffer null and
    // total at -1, and so ends in the same refusal.
    std::unique_ptr<char[]> buffer(tooLarge ? nullptr : new (std::nothrow) char[kMaxFileSize + 1]);
    ssize_t total = -1;
    if (buffer) {
        total = 0;
        while (static_cast<size_t>(total) <= kMaxFileSize) {
            ssize_t count = read(fd, buffer.get() + total, kMaxFileSize + 1 - static_cast<size_t>(total));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                if (count < 0)
                    total = -1;
                break;
            }
            total += count;
        }
    }
    close(fd);
    bool ok = total >= 0 && static_cast<size_t>(total) <= kMaxFileSize;
    if (ok) {
        // The exception is caught here so that the buffer with the file's text is still wiped
        // below.
        try {
            text.assign(buffer.get(), static_cast<size_t>(total));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (buffer)
        OPENSSL_cleanse(buffer.get(), kMaxFileSize + 1);
    if (!ok)
        return Refuse("HTTP service acct info file '%s' cannot be read. Service not started.",
                      "HTTP service acct info file '%s' cannot be read. HTTP service not started.\n", m_path);
    return 1;
}

int CAccountFile::Save(const WebAccount& account)
{
    int filters = 0;
    // The order is the one LoadFile expects: account, pass phrase, filters. Only what the account
    // holds is written, so comments and filter lines that were ignored on loading are gone from
    // the new file. The longest account line needs 127 + 1 + 127 + 1 = 256 of the 258 bytes.
    int written = Rewrite([&](const char* keyText, std::string& text) {
        SecretText<2 * WebAccount::kTextSize + 2> accountLine;
        snprintf(accountLine.data, sizeof accountLine.data, "%s:%s", account.user, account.password);
        if (!WriteAccountLine(accountLine.data, keyText, text, 1) || !WriteAccountLine(account.passPhrase, keyText, text, 1))
            return 0;
        for (const std::string& filter : account.filters) {
            if (!WriteAccountLine(filter.c_str(), keyText, text, 1))
                return 0;
            ++filters;
        }
        return 1;
    });
    if (written)
        Log(LOG_INFO, "HTTP service configuration file '%s' updated. IP filter count: %d", m_path, filters);
    return written;
}

int CAccountFile::WriteText(const char* text)
{
    // The lines are taken as they come, so the caller must give them in LoadFile's order. Each is
    // cut to kMaxAccountLineLength and trimmed, and a blank one is skipped.
    int written = Rewrite([text](const char* keyText, std::string& out) {
        SecretText<kMaxAccountLineLength + 1> line;
        for (const char* position = text; *position;) {
            const char* feed = strchr(position, '\n');
            size_t length = feed ? static_cast<size_t>(feed - position) : strlen(position);
            CopyCut(line.data, sizeof line.data, position, length);
            position += length + (feed ? 1 : 0);
            if (TrimWhitespace(line.data) != 0 && !WriteAccountLine(line.data, keyText, out, line.data[0] != '#'))
                return 0;
        }
        return 1;
    });
    if (written)
        Log(LOG_INFO, "HTTP service configuration file '%s' updated.", m_path);
    return written;
}

int CAccountFile::Rewrite(const std::function<int(const char* keyText, std::string& text)>& addLines)
{
    if (!m_path[0]) {
        Log(LOG_WARNING, "HTTP service configuration updates not permanent");
        return 0;
    }
    // addLines runs under this lock, which is not recursive, so it must not call Save or
    // WriteText.
    std::lock_guard<std::mutex> guard(m_writeLock);
    char keyText[kAccountKeyTextSize];
    int error = 0;
    std::string text;
    // The new text is built whole in memory, and each step runs only if the one before succeeded.
    // A missing key or a failed line therefore leaves the old file untouched.
    int written = LoadAccountFileKey(m_application, keyText, 1) && WriteAccountLine(kMarkerLine, keyText, text, 0) &&
                  addLines(keyText, text);
    OPENSSL_cleanse(keyText, sizeof keyText);
    if (written)
        error = ReplaceFileWithText(m_path, text.data(), text.size(), kOwnerReadWrite);
    if (!written || error != 0) {
        if (error != 0) {
            char errorText[kSystemErrorTextSize];
            Log(LOG_DEBUG, "HTTP service configuration file '%s': %s (%d)", m_path,
                SystemErrorText(error, errorText, sizeof errorText), error);
        }
        Log(LOG_INFO, "HTTP service configuration file '%s' not updated", m_path);
        return 0;
    }
    return 1;
}

// Gives 0 on both paths, so that callers can report and fail in one statement. With a path both
// texts serve as formats and need exactly one "%s"; without one they are printed as they stand,
// and a percent sign in them has no special meaning.
int CAccountFile::Refuse(const char* logText, const char* consoleText, const char* path)
{
    // The texts name the path where they hold a "%s".
    if (path) {
        Log(LOG_ERROR, logText, path);
        fprintf(stderr, consoleText, path);
    } else {
        Log(LOG_ERROR, "%s", logText);
        fputs(consoleText, stderr);
    }
    return 0;
}

void CAccountFile::Log(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WebLogV(m_application, level, format, arguments);
    va_end(arguments);
}
