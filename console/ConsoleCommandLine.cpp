/*
 * Reads the console program's command line into a ConsoleOptions and passes the given values on to
 * the property store. ParseCommandLine sets defaults, takes one option at a time from the scanner
 * and remembers whether anything was refused and whether a storing option was seen. A refusal does
 * not end the loop: later options are still read, and StoreCommandLineOptions still runs if one of
 * them asks for it.
 */
#include "console/ConsoleCommandLine.h"

#include <cstdio>
#include <cstring>

#include "app/CommandLineTools.h"
#include "runtime/GetOpt.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"

// A colon marks an option that takes a value, so only h and v stand alone.
const char kConsoleOptionString[] = "b:c:hk:l:s:u:vw:";

void PrintConsoleUsage()
{
    WriteUsageText();
}

void StoreCommandLineOptions(ConsoleOptions* options, CPropertyStore* store)
{
    store->SetString("HomeDirectory", options->homeDirectory);
    if (options->configFile[0])
        store->SetString("ConfigFile", options->configFile);
    // Level 0 is a real reading and is stored; only -1 means that the option was absent.
    if (options->logLevel != -1)
        store->SetInt("LogLevel.from.cmdline", options->logLevel);
    if (options->antiPatterns[0])
        store->SetString("AntiPatterns", options->antiPatterns);
    // The length includes the terminating NUL. The plain text is wiped right after this, by
    // explicit_bzero because a compiler may drop a memset whose result is never read.
    if (options->webAccount[0])
        store->SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(options->webAccount),
                            static_cast<unsigned>(strlen(options->webAccount) + 1));
    explicit_bzero(options->webAccount, sizeof options->webAccount);
    if (options->certFile[0])
        store->SetString("ServerCertFile", options->certFile);
    if (options->keyFile[0])
        store->SetString("ServerCertKeyFile", options->keyFile);
}

int ParseCommandLine(int argc, char** argv, ConsoleOptions* options, CPropertyStore* store)
{
    // Zeroing makes each string empty, which StoreCommandLineOptions takes as not given. The
    // directory and the log level need other defaults, set next.
    memset(options, 0, sizeof *options);
    strcpy(options->homeDirectory, ".");
    options->logLevel = -1;

    CGetOpt scanner(argc, argv, kConsoleOptionString, 1);
    bool refused = false;
    bool optionsGiven = false;
    int option;
    while ((option = scanner.GetOpt()) != -1) {
        const char* value = scanner.GetOptArg();
        switch (option) {
        case 'b':
            // Or-ing keeps an earlier refusal, which a later good option must not clear.
            refused |= !CopyOptionValue(options->antiPatterns, value, 'b');
            optionsGiven = true;
            break;
        case 'c':
            refused |= !CopyOptionValue(options->configFile, value, 'c');
            optionsGiven = true;
            break;
        case 'k':
            refused |= !CopyOptionValue(options->keyFile, value, 'k');
            optionsGiven = true;
            break;
        case 's':
            refused |= !CopyOptionValue(options->certFile, value, 's');
            optionsGiven = true;
            break;
        case 'u':
            refused |= !CopyOptionValue(options->webAccount, value, 'u');
            // The wipe has to follow the copy, since it destroys the argument text that was just
            // read.
            WipeArgument(const_cast<char*>(value));
            optionsGiven = true;
            break;
        case 'l':
            options->logLevel = ParseLogLevel(value);
            optionsGiven = true;
            break;
        case 'w':
            // This does not count as a storing option: with -w alone the store stays untouched and
            // the directory travels in the struct.
            refused |= !CopyOptionValue(options->homeDirectory, value, 'w');
            break;
        default:  // -h, -v and anything the scanner does not know
            refused = true;
            break;
        }
    }
    if (refused)
        PrintConsoleUsage();
    if (optionsGiven)
        StoreCommandLineOptions(options, store);
    explicit_bzero(options->webAccount, sizeof options->webAccount);
    return refused ? 0 : 1;
}
