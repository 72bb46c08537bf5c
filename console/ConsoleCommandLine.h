#pragma once
#include "app/CommandLineTools.h"

class CPropertyStore;

// The console build's command-line values, each at most 1023 characters.
struct ConsoleOptions {
    static constexpr int kValueSize = static_cast<int>(kOptionValueSize);

    char homeDirectory[kValueSize];
    char configFile[kValueSize];
    char certFile[kValueSize];
    char keyFile[kValueSize];
    char webAccount[kValueSize];
    char antiPatterns[kValueSize];
    int logLevel;  // -1 when not given, else the level read (0: no level named)
};

extern const char kConsoleOptionString[];

// Writes the console build's usage text to standard error.
void PrintConsoleUsage();

// Reads the command line into `options` and, when a storing option was given,
// into the option store. Returns 1 when the program is to run, 0 when the
// command line was refused (the usage text has been printed).
int ParseCommandLine(int argc, char** argv, ConsoleOptions* options, CPropertyStore* store);

// Writes the given values into the option store and wipes the account text.
void StoreCommandLineOptions(ConsoleOptions* options, CPropertyStore* store);
