/*
 * Tries out what a configuration needs for its start without starting it: loads the certificate
 * and key into a throwaway TLS context, opens trial listeners and opens the account file.
 * CheckConfigStartup runs the three checks in turn, and they add to one shared error list, so a
 * single run can report several problems. Addresses and line numbers come from the parsed store,
 * file names from the running application. Nothing stays reserved afterwards: a port found free
 * can be taken by another program before the real start.
 */
#include "app/ConfigStartupCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ErrorList.h"
#include "platform/ListeningSockets.h"
#include "platform/SystemErrorText.h"
#include "platform/TextFile.h"
#include "proxy/channels/SslServerContext.h"
#include "runtime/InetAddress.h"
#include "runtime/PropertyStore.h"
#include "runtime/Socket.h"
#include "web/AccountFile.h"
#include "web/WebApplication.h"

using namespace config_keys;

namespace {

constexpr int kPathSize = 1024;
constexpr int kTextSize = 256;

// One address that the configuration listens on, and who listens there.
struct ListenEntry {
    std::string owner;
    std::string text;
    int line = 0;
    CInetAddress address;
    // When false, address must not be used: the overlap test skips the entry and CheckListen
    // reports it.
    bool parsed = false;
};

std::string ErrorText(int error)
{
    char text[kSystemErrorTextSize];
    return SystemErrorText(error, text, sizeof text);
}

// The first statement that turns TLS on; 0 when none does.
int FirstSslLine(CPropertyStore& config)
{
    int line = 0;
    int count = config.GetInt(kProxyCount, 0);
    for (int i = 0; i < count; ++i) {
        if (config.GetInt(PropertyKey(kProxySsl, i), 0) == 0)
            continue;
        int at = config.GetInt(PropertyKey(kProxyLabelLine, i), 0);
        if (line == 0 || at < line)
            line = at;
    }
    if (config.GetInt(kWebSsl, 0) != 0) {
        int at = config.GetInt(kWebAddrLine, 0);
        if (line == 0 || at < line)
            line = at;
    }
    return line;
}

// A running program's file setting, the default when it is missing, made
// absolute against the home directory.
std::string SettingPath(IWebApplication& running, const char* key, const char* defaultName)
{
    char path[kPathSize];
    CPropertyStore* live = running.GetProperties();
    // A missing store and a result of 0 or less, as for an empty value, both lead to the default
    // name.
    if (!live || live->GetString(key, path, sizeof path) <= 0)
        snprintf(path, sizeof path, "%s", defaultName);
    running.ResolvePath(path, sizeof path);
    return path;
}

// Why the file cannot be opened for reading; empty when it can.
std::string Unreadable(const std::string& path)
{
    int fd = OpenFileReadOnly(path.c_str());
    if (fd < 0)
        return ErrorText(errno);
    // Opening is the whole test; whether the content is usable is left to OpenSSL.
    close(fd);
    return "";
}

// The last OpenSSL reason queued, and the queue emptied.
std::string OpenSslReason()
{
    unsigned long code = ERR_peek_last_error();
    // Null for an empty queue and also when OpenSSL has no text for the code; both get the general
    // wording below.
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : "not a usable file";
}

// A key that asks for a pass phrase cannot be started: nobody is there to type it.
int RefusePassPhrase(char*, int, int, void*)
{
    // A negative length makes the callback count as failed, so loading an encrypted PEM key ends
    // in an error that CheckTls reports.
    return -1;
}

// Reads the certificate and the key into a context of their own, as the start does.
void CheckTls(CPropertyStore& config, IWebApplication& running, CErrorList& errors)
{
    int line = FirstSslLine(config);
    if (line == 0 && config.GetInt(kNeedSsl, 0) == 0)
        return;
    std::string certFile = SettingPath(running, "ServerCertFile", "servercert.pem");
    std::string keyFile = SettingPath(running, "ServerCertKeyFile", "serverkey.pem");
    // Files are opened by hand first to get the plain system reason, such as a missing file or
    // denied permission. Each failure returns, as the later steps build on the earlier ones.
    std::string why = Unreadable(certFile);
    if (!why.empty()) {
        errors.Add(line, "Error: SSL server certificate file %s cannot be read: %s", certFile.c_str(), why.c_str());
        return;
    }
    why = Unreadable(keyFile);
    if (!why.empty()) {
        errors.Add(line, "Error: SSL server key file %s cannot be read: %s", keyFile.c_str(), why.c_str());
        return;
    }
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        errors.Add(line, "Error: SSL cannot be set up: %s", OpenSslReason().c_str());
        return;
    }
    // The error queue belongs to the thread and may hold entries from earlier TLS work, which
    // could otherwise be reported as the reason here.
    ERR_clear_error();
    int certType = IsPemFileName(certFile.c_str()) ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1;
    if (SSL_CTX_use_certificate_file(context.get(), certFile.c_str(), certType) != 1) {
        errors.Add(line, "Error: SSL server certificate file %s cannot be used: %s", certFile.c_str(),
                   OpenSslReason().c_str());
        return;
    }
    // Has to be set before the key is loaded; OpenSSL's default callback would prompt on the
    // terminal and block this thread.
    SSL_CTX_set_default_passwd_cb(context.get(), &RefusePassPhrase);
    int keyType = IsPemFileName(keyFile.c_str()) ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1;
    // The match can be checked only once both certificate and key are loaded, so the order of the
    // two calls matters. The first failure skips the second call, and either one gives the same
    // message with its own reason.
    if (SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), keyType) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1)
        errors.Add(line, "Error: SSL server key file %s cannot be used with the certificate %s: %s", keyFile.c_str(),
                   certFile.c_str(), OpenSslReason().c_str());
}

// Lists the proxies in index order and the web server last. That order decides who is blamed for
// an overlap: the later entry gets the error, the earlier one is named as the holder.
std::vector<ListenEntry> ListenAddresses(CPropertyStore& config)
{
    std::vector<ListenEntry> entries;
    char text[kTextSize];
    int count = config.GetInt(kProxyCount, 0);
    for (int i = 0; i < count; ++i) {
        ListenEntry entry;
        char label[kTextSize];
        if (config.GetString(PropertyKey(kProxyLabel, i), label, sizeof label) <= 0)
            label[0] = '\0';
        entry.owner = std::string("Proxy '") + label + "'";
        entry.line = config.GetInt(PropertyKey(kProxyLabelLine, i), 0);
        // A proxy without an address is left out and so is not checked at all.
        if (config.GetString(PropertyKey(kProxyIp, i), text, sizeof text) <= 0)
            continue;
        entry.text = std::string(text) + ":" + std::to_string(config.GetInt(PropertyKey(kProxyPort, i), 0));
        entry.parsed = entry.address.Parse(entry.text.c_str(), 1) != 0;
        entries.push_back(entry);
    }
    if (config.GetString(kWebAddr, text, sizeof text) > 0) {
        ListenEntry entry;
        entry.owner = "HTTP server";
        entry.line = config.GetInt(kWebAddrLine, 0);
        entry.text = text;
        entry.parsed = entry.address.Parse(text, 0) != 0;
        entries.push_back(entry);
    }
    return entries;
}

bool Overlap(const CInetAddress& a, const CInetAddress& b)
{
    return a.GetPort() == b.GetPort() &&
           (a.GetAddress() == b.GetAddress() || a.GetAddress() == htonl(INADDR_ANY) ||
            b.GetAddress() == htonl(INADDR_ANY));
}

// Whether the address can be listened on now: a trial listener is made and
// closed again. A port that this process listens on already counts as free:
// the restart gives it up before the new configuration takes it.
void CheckListen(const ListenEntry& entry, CErrorList& errors)
{
    if (!entry.parsed) {
        errors.Add(entry.line, "Error: %s cannot listen on %s: the address cannot be resolved", entry.owner.c_str(),
                   entry.text.c_str());
        return;
    }
    CSocket trial;
    if (trial.CreateListener(entry.address, 1) == 0)
        return;
    // Copied before ProcessListensOn runs, since that call may change errno.
    int error = errno;
    if (error == EADDRINUSE && ProcessListensOn(entry.address.GetAddress(), entry.address.GetPort()))
        return;
    if (error == EADDRINUSE)
        errors.Add(entry.line, "Error: %s cannot listen on %s: the port is in use by another program",
                   entry.owner.c_str(), entry.text.c_str());
    else
        errors.Add(entry.line, "Error: %s cannot listen on %s: %s", entry.owner.c_str(), entry.text.c_str(),
                   ErrorText(error).c_str());
}

void CheckListenAddresses(CPropertyStore& config, CErrorList& errors)
{
    std::vector<ListenEntry> entries = ListenAddresses(config);
    for (size_t i = 0; i < entries.size(); ++i) {
        bool overlaps = false;
        // Looks only at earlier entries, so a pair is compared once, and stops at the first
        // overlap. Three entries on the same address and port give two errors, both naming the
        // first entry.
        for (size_t j = 0; j < i && !overlaps; ++j) {
            if (!entries[i].parsed || !entries[j].parsed || !Overlap(entries[i].address, entries[j].address))
                continue;
            overlaps = true;
            errors.Add(entries[i].line, "Error: %s cannot listen on %s: %s listens on %s already",
                       entries[i].owner.c_str(), entries[i].text.c_str(), entries[j].owner.c_str(),
                       entries[j].text.c_str());
        }
        // An overlapping entry already has its error and gets no trial listener.
        if (!overlaps)
            CheckListen(entries[i], errors);
    }
}

// The web server does not start without its account.
void CheckAccountFile(CPropertyStore& config, IWebApplication& running, CErrorList& errors)
{
    char text[kTextSize];
    // Without a web address no web server is started, so no account is needed.
    if (config.GetString(kWebAddr, text, sizeof text) <= 0)
        return;
    int line = config.GetInt(kWebAddrLine, 0);
    char path[kPathSize];
    int fromFile = CAccountFile::FilePath(&running, path, sizeof path);
    if (fromFile < 0) {
        errors.Add(line, "Error: HTTP server account file name is too long");
        return;
    }
    // FilePath gives three answers: negative for a name that does not fit, 0 when the account does
    // not come from a file, and positive with the path filled in. Only the last leaves something
    // to open.
    if (fromFile == 0)
        return;
    std::string why = Unreadable(path);
    if (!why.empty())
        errors.Add(line, "Error: HTTP server account file %s cannot be read: %s", path, why.c_str());
}

}  // namespace

int CheckConfigStartup(CPropertyStore& config, IWebApplication& running, CErrorList& errors)
{
    // The list may already hold entries from the caller, so growth is what counts: 2 before and 2
    // after gives 1, 2 before and 3 after gives 0.
    int before = errors.Count();
    CheckTls(config, running, errors);
    CheckListenAddresses(config, errors);
    CheckAccountFile(config, running, errors);
    return errors.Count() == before ? 1 : 0;
}
