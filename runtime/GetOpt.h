#pragma once

// The command-line option scanner with the rules of BSD getopt. The scanning
// state lives in the object, which belongs to one caller.
class CGetOpt {
public:
    // optstring holds the option letters, a letter followed by ':' taking an
    // argument; a leading ':' makes a missing argument return ':' silently.
    // When opterr is not 0, unknown options and missing arguments are reported
    // on standard error.
    CGetOpt(int argc, char* const argv[], const char* optstring, int opterr);

    // The next option letter; '?' for an unknown option or a missing argument
    // (':' for a missing argument when optstring begins with ':'); -1 when
    // the options end.
    int GetOpt();
    // The argument of the last option that takes one, or null. It points into
    // the argument vector, so a caller may overwrite a secret in place.
    char* GetOptArg() const { return m_optarg; }
    // Index of the next argument to scan; after -1, the first operand.
    int GetOptInd() const { return m_optind; }
    // The option character last examined.
    int GetOptOpt() const { return m_optopt; }
    // Scanning goes on at the given argument, starting it afresh.
    void Reset(int optind);

private:
    int StartArgument();
    int Fail(const char* message);

    unsigned char m_opterr;
    int m_optind = 1;
    int m_optopt = 0;
    unsigned char m_reset = 0;
    char* m_optarg = nullptr;
    int m_argc;
    char* const* m_argv;
    const char* m_optstring;
    char* m_place;
};
