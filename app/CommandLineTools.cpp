/*
 * Writes the banner and usage text to standard error and handles raw option values. One table
 * serves both programs: its lines carry a mask of the builds they belong to, and WriteUsageText
 * prints those matching the current build kind. An option value has to be copied before its
 * argument is wiped, since the wipe destroys it.
 */
#include "app/CommandLineTools.h"

#include <cstdio>
#include <cstring>

#include "app/ProcessGlobals.h"

namespace {

// Bits of a mask: kBoth is 1 | 2, so it matches either build.
enum UsageBuilds : unsigned { kConsoleOnly = 1, kServiceOnly = 2, kBoth = 3 };

struct UsageLine {
    const char* text;
    unsigned builds;
};

// The usage line with the program name.
constexpr char kUsageNameLine[] = "Usage: %s OPTIONS\n";

constexpr UsageLine kUsageLines[] = {
    {"\n", kBoth},
    {kUsageNameLine, kBoth},
    {"\n", kBoth},
    {"OPTIONS:\n", kBoth},
    {"-a <verb>         Service action verb\n", kServiceOnly},
    {"-c <configfile>   Configuration file to use. Default: Quillarch.cfg\n", kBoth},
    {"-h                This usage information\n", kBoth},
    {"-i                Run interactively (not as a service)\n", kServiceOnly},
    {"-k <keyfile>      X509 certificate private key file\n", kBoth},
    {"-l <loglevel>     Set logging level 1..5 (1=lowest, 5=highest)\n", kBoth},
    {"-s <certfile>     X509 server certificate file\n", kBoth},
    {"-u <httpacct>     HTTP service <userid>:<password> eg admin:kvtm\n", kBoth},
    {"                  or @<filename> to load HTTP account info from file\n", kBoth},
    {"-v                Show program version details\n", kBoth},
    {"-w <homedir>      Service home directory to be registered\n", kServiceOnly},
    {"-w <homedir>      Home directory to use\n", kConsoleOnly},
    {"\n", kBoth},
    {"\nService action verbs: Install, Uninstall, Start, Stop\n", kServiceOnly},
    {"\n", kServiceOnly},
};

}  // namespace

void WriteBanner()
{
    fprintf(stderr, "%s Version %s\n", ProgramName(), kProgramVersion);
    fputs("Copyright (c) the Quillarch developers. All rights reserved.\n", stderr);
    fputs("Use the -h option to see a list of all command line options\n", stderr);
}

void WriteUsageText()
{
    unsigned build = GetBuildKind() == BuildKind::Service ? kServiceOnly : kConsoleOnly;
    for (const UsageLine& line : kUsageLines) {
        if (!(line.builds & build))
            continue;
        // Compares addresses, not characters. Only this entry is used as a format; the others go
        // through fputs, where a percent sign would stay literal.
        if (line.text == kUsageNameLine)
            fprintf(stderr, kUsageNameLine, ProgramName());
        else
            fputs(line.text, stderr);
    }
}

bool CopyOptionValue(char* buffer, const char* value, char option)
{
    size_t length = strlen(value);
    // 1023 characters still fit with the terminator; 1024 are refused and the buffer is left
    // untouched.
    if (length >= kOptionValueSize) {
        fprintf(stderr, "%s: the value of option -%c is longer than %d characters\n", ProgramName(), option,
                static_cast<int>(kOptionValueSize - 1));
        return false;
    }
    memcpy(buffer, value, length + 1);
    return true;
}

void WipeArgument(char* value)
{
    // volatile keeps the compiler from dropping the writes as unused. The terminator stays, so
    // "abc" becomes "xxx".
    volatile char* p = value;
    while (*p)
        *p++ = 'x';
}
