/*
 * Builds the TLS server context step by step and gives it out only when the certificate, the
 * private key and the settings were all accepted. A failing step reports its own reason, and the
 * owning pointer then frees the half-made context. OpenSSL's queued lines are logged before the
 * plain message, so the detail precedes the summary.
 */
#include "proxy/channels/SslServerContext.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "proxy/channels/OpenSslErrors.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

constexpr char kPasswordRefused[] = "SSL: Password-protected certificate key file not supported";
constexpr char kCertificateUnreadable[] = "Unable to read SSL Server Certificate file";
constexpr char kKeyUnreadable[] = "Unable to read SSL Server Certificate key file";

// What the pass-phrase callback reports to; it says so once per key file
// however often OpenSSL asks.
struct PasswordRequest {
    IApplicationLog* log;
    bool reported;
};

// Console lines go to standard output, as the other start-up messages do.
void Say(const char* text, const char* fileName = nullptr)
{
    if (fileName)
        printf("%s: %s\n", text, fileName);
    else
        printf("%s\n", text);
    fflush(stdout);
}

void LogError(IApplicationLog* log, const char* text)
{
    if (log)
        log->Log(LOG_ERROR, "%s", text);
}

// A key file that asks for a pass phrase is refused: there is nobody to type it.
int SslPasswordCallback(char*, int, int, void* userData)
{
    auto* request = static_cast<PasswordRequest*>(userData);
    // The flag lives in the caller's request, so a second key file starts with a fresh one.
    if (request && !request->reported) {
        request->reported = true;
        LogError(request->log, kPasswordRefused);
        Say(kPasswordRefused);
    }
    // A negative result tells OpenSSL that there is no pass phrase, which makes the key load fail.
    return -1;
}

int FileType(const char* name)
{
    return IsPemFileName(name) ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1;
}

bool UseCertificate(IApplicationLog* log, SSL_CTX* context, const char* certFile)
{
    if (SSL_CTX_use_certificate_file(context, certFile, FileType(certFile)) == 1)
        return true;
    LogOpenSslErrors(log, LOG_ERROR);
    LogError(log, kCertificateUnreadable);
    Say(kCertificateUnreadable, certFile);
    return false;
}

bool UsePrivateKey(IApplicationLog* log, SSL_CTX* context, const char* keyFile)
{
    // The callback writes through this stack object, so it must be registered before the key is
    // read.
    PasswordRequest request{log, false};
    SSL_CTX_set_default_passwd_cb_userdata(context, &request);
    SSL_CTX_set_default_passwd_cb(context, &SslPasswordCallback);
    bool loaded = SSL_CTX_use_PrivateKey_file(context, keyFile, FileType(keyFile)) == 1;
    // The request lives only for this call.
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    if (loaded)
        return true;
    LogOpenSslErrors(log, LOG_ERROR);
    LogError(log, kKeyUnreadable);
    Say(kKeyUnreadable, keyFile);
    return false;
}

bool ApplySettings(IApplicationLog* log, SSL_CTX* context)
{
    SSL_CTX_set_options(context, SSL_OP_ALL);
    // A context that could not take the protocol minimum or the cipher list is rejected, rather
    // than used with the library's defaults.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(context, kSslCipherList) != 1) {
        LogOpenSslErrors(log, LOG_ERROR);
        LogError(log, "Unable to set the cipher list");
        return false;
    }
    SSL_CTX_set_dh_auto(context, 1);
    // The size leaves out the terminating zero, so only the text's 9 characters form the context
    // ID.
    SSL_CTX_set_session_id_context(context, reinterpret_cast<const unsigned char*>(kSslSessionIdContext),
                                   sizeof kSslSessionIdContext - 1);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    return true;
}

}  // namespace

bool IsPemFileName(const char* name)
{
    size_t length = name ? strlen(name) : 0;
    // The length check keeps the pointer inside the string. For "key.PEM" the comparison starts at
    // index 3 and matches; a null name counts as length 0 and gives false.
    return length >= 4 && strcasecmp(name + length - 4, ".pem") == 0;
}

SslCtxPtr CreateSslServerContext(IApplicationLog* log, const char* certFile, const char* keyFile)
{
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        LogOpenSslErrors(log, LOG_ERROR);
        return nullptr;
    }
    // The certificate goes in first, so that loading the key also checks that the two belong
    // together; a mismatched key fails there.
    if (!UseCertificate(log, context.get(), certFile) || !UsePrivateKey(log, context.get(), keyFile) ||
        !ApplySettings(log, context.get()))
        return nullptr;
    return context;
}
