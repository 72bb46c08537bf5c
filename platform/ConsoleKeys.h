#pragma once

// Reads single keys from standard input without echo. When standard input is
// a terminal it is switched to non-canonical, no-echo mode (signals kept) and
// restored on every exit path; otherwise keys are read as bytes, and end of
// file means no more keys.
class ConsoleKeys {
public:
    // Prepares standard input; safe to call more than once.
    static void Open();
    // Puts the terminal back the way it was found.
    static void Restore();
    // True when a key can be read at once.
    static bool KeyWaiting();
    // The next key; call only after KeyWaiting answered true.
    static int ReadKey();
};
