#pragma once

class CPropertyStore;

// The process driver that both programs share: creates, starts, restarts and
// finally deletes the application object, and serves the exit and restart
// requests and, interactively, the console keys. Returns the exit code.
int RunApplication(bool interactive, const char* homeDirectory, CPropertyStore* optionStore);

// Replaces the running application object by a fresh one after checking the
// configuration file (the parse and the start-up checks). A restart that the
// web asked for never ends the process over its configuration: when the file
// fails the checks, or the new object cannot be set up or one of its
// listeners cannot serve, the file goes back to the text that ran last (the
// new text is kept as "<file>.rejected"), that configuration runs, and the
// reason is logged at ERROR and shown on the status page. Other restarts end
// the process with exit code 1 when the new object cannot be initialised.
void RestartApplication(bool interactive, const char* homeDirectory, CPropertyStore* optionStore);

// Turns a console control event into an exit request; 1 when handled.
int ConsoleCtrlHandler(int event);
