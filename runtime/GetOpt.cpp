#include "runtime/GetOpt.h"

#include <cstdio>
#include <cstring>

namespace {
// The place between arguments; never written.
char g_noPlace[1] = "";

constexpr const char* kIllegalOption = "%s: Illegal option -- %c\n";
constexpr const char* kArgumentRequired = "%s: option requires an argument -- %c\n";
}

CGetOpt::CGetOpt(int argc, char* const argv[], const char* optstring, int opterr)
    : m_opterr(opterr != 0 ? 1 : 0),
      m_argc(argv ? argc : 0),
      m_argv(argv),
      m_optstring(optstring ? optstring : ""),
      m_place(g_noPlace)
{
}

void CGetOpt::Reset(int optind)
{
    m_optind = optind;
    m_reset = 1;
}

// Moves to the argument at optind; -1 when it is not an option argument or
// is "--" (which is consumed), else 0 with the place on its first letter.
int CGetOpt::StartArgument()
{
    m_reset = 0;
    if (m_optind < 0 || m_optind >= m_argc || !m_argv[m_optind] || m_argv[m_optind][0] != '-') {
        m_place = g_noPlace;
        return -1;
    }
    m_place = m_argv[m_optind];
    if (m_place[1] != '\0' && *++m_place == '-') {
        ++m_optind;
        m_place = g_noPlace;
        return -1;
    }
    return 0;
}

int CGetOpt::Fail(const char* message)
{
    if (m_opterr && m_optstring[0] != ':') {
        const char* program = m_argc > 0 && m_argv[0] ? m_argv[0] : "";
        fprintf(stderr, message, program, m_optopt);
    }
    return '?';
}

int CGetOpt::GetOpt()
{
    if ((m_reset || *m_place == '\0') && StartArgument() < 0)
        return -1;

    m_optopt = static_cast<unsigned char>(*m_place++);
    const char* letter = m_optopt == ':' ? nullptr : strchr(m_optstring, m_optopt);
    if (!letter) {
        // A '-' that is no option (the argument "-" alone) ends the options.
        if (m_optopt == '-')
            return -1;
        if (*m_place == '\0')
            ++m_optind;
        return Fail(kIllegalOption);
    }

    if (letter[1] != ':') {
        m_optarg = nullptr;
        if (*m_place == '\0')
            ++m_optind;
        return m_optopt;
    }

    if (*m_place != '\0') {
        m_optarg = m_place;
    } else if (++m_optind >= m_argc) {
        m_place = g_noPlace;
        if (m_optstring[0] == ':')
            return ':';
        return Fail(kArgumentRequired);
    } else {
        m_optarg = m_argv[m_optind];
    }
    m_place = g_noPlace;
    ++m_optind;
    return m_optopt;
}
