#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class IWebApplication;

// The web server's one account as the account file holds it: the user and
// password of the digest authentication, the administrator pass phrase, and
// the address filters (an empty list admits every peer).
struct WebAccount {
    static constexpr size_t kTextSize = 128;

    WebAccount() = default;
    ~WebAccount() { Wipe(); }
    WebAccount(const WebAccount&) = delete;
    WebAccount& operator=(const WebAccount&) = delete;

    // Overwrites the secrets and empties everything.
    void Wipe();

    char user[kTextSize] = {};
    char password[kTextSize] = {};
    char passPhrase[kTextSize] = {};
    // Each a dotted address, with "/" and a prefix length when one was given.
    std::vector<std::string> filters;
    // The file counts as kept enciphered (the property "Web.code").
    int keptEnciphered = 0;
};

// Loading and saving of the web account. The account comes from the
// property "Web.pass": the text "uid:password" itself, or "@" and the name of
// the account file ("@http.cfg" when the property is missing or empty),
// taken relative to the home directory. The file's lines are comments, texts
// in the clear, or texts enciphered one by one with the installation's file
// key (web/AccountFileKey.h); every write enciphers them. Writes go through
// a temporary file renamed over the old one, one at a time.
class CAccountFile {
public:
    static constexpr size_t kPathSize = 1024;
    // Bytes of "Web.pass" and of the account line that are read.
    static constexpr size_t kPassSize = 512;
    // Larger account files are refused: the account, the pass phrase and a
    // few thousand filters fit easily.
    static constexpr size_t kMaxFileSize = 65536;
    static constexpr const char* kDefaultPass = "@http.cfg";
    static constexpr const char* kMarkerLine = "#Encrypted for added security. Use HTTP interface to manage";

    // Where the account comes from: 1 with the account file's full path in
    // path, 0 when "Web.pass" holds the account itself (path empty), -1 when
    // the path does not fit.
    static int FilePath(IWebApplication* application, char* path, size_t size);

    explicit CAccountFile(IWebApplication* application) : m_application(application) {}
    CAccountFile(const CAccountFile&) = delete;
    CAccountFile& operator=(const CAccountFile&) = delete;

    // Loads the account into account. With notKeptEnciphered (the letter u of
    // "AntiPatterns") the file does not count as kept enciphered. Sets
    // "Web.code", and rewrites the file enciphered at once when it is marked
    // as kept enciphered or held an enciphered line. 1, or 0 when the web
    // server must not start: the reason is logged at ERROR and its twin
    // printed on standard error. A file whose filter lines all fail to read
    // as addresses is refused, so that a typo never admits everyone.
    int Load(WebAccount& account, int notKeptEnciphered);

    // Writes the account to the account file, every line enciphered, behind
    // the marker line. 1 when the file was written; 0 when there is no file
    // (the account came straight from "Web.pass") or the write failed
    // (logged; the old file is left whole).
    int Save(const WebAccount& account);

    // Writes the text's lines as the account file: the marker line, comment
    // lines in the clear, every other non-empty line enciphered. 1 when the
    // file was written.
    int WriteText(const char* text);

    // The account file's full path; empty when the account came straight from
    // "Web.pass" (changes then last only for this run).
    const char* GetPath() const { return m_path; }

private:
    int LoadFile(WebAccount& account, char* accountText, int* marker, int* enciphered);
    int ReadFileText(std::string& text);
    // Writes the marker line and the lines that addLines appends, enciphered
    // with the file key, as the new account file. 1 when it was written.
    int Rewrite(const std::function<int(const char* keyText, std::string& text)>& addLines);
    int Refuse(const char* logText, const char* consoleText, const char* path);
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    IWebApplication* m_application;
    std::mutex m_writeLock;
    char m_path[kPathSize] = {};
};
