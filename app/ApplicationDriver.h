#pragma once

class CPropertyStore;

// The process driver that both programs share: creates, starts, restarts and
// finally deletes the application object, and serves the exit and restart
// requests and, interactively, the console keys. Returns the exit code.
int RunApplication(bool interactive, const char* homeDirectory, CPropertyStore* optionStore);

// Replaces the running application object by a fresh one after checking the
// configuration file; ends the process with exit code 1 when the new object
// cannot be initialised.
void RestartApplication(bool interactive, const char* homeDirectory, CPropertyStore* optionStore);

// Turns a console control event into an exit request; 1 when handled.
int ConsoleCtrlHandler(int event);
