#pragma once
#include <openssl/ssl.h>

class IApplicationLog;

// The process-wide cryptographic set-up of one application object: OpenSSL's
// library set-up, the random pool with its seed file "random.sav" (in the
// current directory), the private library context for the legacy ciphers and,
// when TLS is configured, the one TLS server context. The application runs
// InitSsl at every start and CleanupSsl at every end (restarts included).

// Sets everything up. With both file names the server context is built from
// the certificate and key files; with neither there is no context. 1 on
// success; 0 when the context or the random pool cannot be made ready (the
// reasons are logged), which stops the start.
int InitSsl(IApplicationLog* application, const char* certFile, const char* keyFile);

// Saves the random seed file (when InitSsl ran) and frees the server context.
// Called when no channel exists any more.
void CleanupSsl(IApplicationLog* application);

// Drops expired sessions from the server context's session cache; nothing
// when there is no context. Each proxy service's sweep calls it.
void FlushSslSessionCache();

// A new server-side connection object on the context, or null when there is
// no context or it cannot be made (the OpenSSL error lines stay queued).
SSL* NewServerSsl();

// True while a server context exists.
bool HasSslServerContext();
