#include "console/ConsoleCommandLine.h"

#include <cstdio>
#include <cstring>

#include "runtime/GetOpt.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"

const char kConsoleOptionString[] = "b:c:hk:l:s:u:vw:";

void PrintConsoleUsage()
{
    static const char* const kLines[] = {
        "\n",
        "Usage: Quillarch OPTIONS\n",
        "\n",
        "OPTIONS:\n",
        "-c <configfile>   Configuration file to use. Default: Quillarch.cfg\n",
        "-h                This usage information\n",
        "-k <keyfile>      X509 certificate private key file\n",
        "-l <loglevel>     Set logging level 1..5 (1=lowest, 5=highest)\n",
        "-s <certfile>     X509 server certificate file\n",
        "-u <httpacct>     HTTP service <userid>:<password> eg admin:kvtm\n",
        "                  or @<filename> to load HTTP account info from file\n",
        "-v                Show program version details\n",
        "-w <homedir>      Home directory to use\n",
        "\n",
    };
    for (const char* line : kLines)
        fputs(line, stderr);
}

namespace {

// Copies an option value into its buffer; a value that does not fit is
// refused rather than cut, since a cut path or password would silently mean
// something else.
bool CopyValue(char* buffer, const char* value, char option)
{
    size_t length = strlen(value);
    if (length >= static_cast<size_t>(ConsoleOptions::kValueSize)) {
        fprintf(stderr, "Quillarch: the value of option -%c is longer than %d characters\n", option,
                ConsoleOptions::kValueSize - 1);
        return false;
    }
    memcpy(buffer, value, length + 1);
    return true;
}

// The account text is also visible to other local users through
// /proc/PID/cmdline: overwrite it in the argument vector once read.
void WipeArgument(char* value)
{
    volatile char* p = value;
    while (*p)
        *p++ = 'x';
}

}  // namespace

void StoreCommandLineOptions(ConsoleOptions* options, CPropertyStore* store)
{
    store->SetString("HomeDirectory", options->homeDirectory);
    if (options->configFile[0])
        store->SetString("ConfigFile", options->configFile);
    if (options->logLevel != -1)
        store->SetInt("LogLevel.from.cmdline", options->logLevel);
    if (options->antiPatterns[0])
        store->SetString("AntiPatterns", options->antiPatterns);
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
            refused |= !CopyValue(options->antiPatterns, value, 'b');
            optionsGiven = true;
            break;
        case 'c':
            refused |= !CopyValue(options->configFile, value, 'c');
            optionsGiven = true;
            break;
        case 'k':
            refused |= !CopyValue(options->keyFile, value, 'k');
            optionsGiven = true;
            break;
        case 's':
            refused |= !CopyValue(options->certFile, value, 's');
            optionsGiven = true;
            break;
        case 'u':
            refused |= !CopyValue(options->webAccount, value, 'u');
            WipeArgument(const_cast<char*>(value));
            optionsGiven = true;
            break;
        case 'l':
            options->logLevel = ParseLogLevel(value);
            optionsGiven = true;
            break;
        case 'w':
            refused |= !CopyValue(options->homeDirectory, value, 'w');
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
