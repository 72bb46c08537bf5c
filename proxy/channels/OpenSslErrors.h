#pragma once

class IApplicationLog;

// Logs each error line that OpenSSL queued for this thread at the level,
// "<prefix>: " in front of each when a prefix is given, and empties the
// queue. A null log means the running application's log.
void LogOpenSslErrors(IApplicationLog* log, int level, const char* prefix = nullptr);
