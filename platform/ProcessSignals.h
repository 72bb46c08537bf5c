#pragma once

// Console control events, numbered as the driver's exit codes expect.
constexpr int kControlEventCtrlC = 0;
constexpr int kControlEventBreak = 1;
constexpr int kControlEventClose = 2;
constexpr int kControlEventLogoff = 5;
constexpr int kControlEventShutdown = 6;

using ConsoleControlHandler = int (*)(int event);

// Routes SIGINT (Ctrl-C), SIGHUP (close) and SIGTERM (shutdown) to the
// handler, which must only store a request. Other signals keep their action.
void InstallConsoleControlHandler(ConsoleControlHandler handler);

// Process-wide preparation that network programs need on Linux: writes to a
// closed socket fail instead of raising SIGPIPE, and the open-file limit is
// raised to its hard limit (every session holds two sockets).
bool PrepareProcess();
