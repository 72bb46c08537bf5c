#pragma once
#include <openssl/types.h>

#include "Options.h"

// The load client's tests, one per --test name. Each prints its figures as
// "name value" lines and returns the program's exit code. tls is the client
// context for --tls, null without it.
namespace loadclient {

// Echo round trips: every session sends one byte every --interval-us.
int Latency(const Options& o, SSL_CTX* tls);
// Bulk output of --bytes bytes from the host to every session.
int Bulk(const Options& o, SSL_CTX* tls);
// Session set-up: connect, handshake, HSP request and reply, first echo.
int Setup(const Options& o, SSL_CTX* tls);
// The relay's memory per attached and per detached session.
int Memory(const Options& o, SSL_CTX* tls);
// Resumption of sessions whose reconnect buffer is full.
int Resume(const Options& options, SSL_CTX* tls);
// Resumption of clients that stopped reading with their connection open.
int SilentResume(const Options& options, SSL_CTX* tls);
// Fresh clients timed beside a crowd of peers that do not play along.
int CrowdTest(const Options& o, SSL_CTX* tls);
// The relay's memory before, during and after a load of stalled handshakes
// and bad frames; it makes its own TLS context.
int AfterLoad(const Options& o, SSL_CTX* tls);
// Sessions cut off at random and resumed while every byte stream is checked.
int Soak(const Options& options, SSL_CTX* tls);

}  // namespace loadclient
