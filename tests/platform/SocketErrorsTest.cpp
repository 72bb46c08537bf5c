/*
 * Checks the translation of system error numbers into Winsock ones: errno values passed in, the
 * thread's current errno, and resolver results. Two tests walk a table and print the input of a
 * row that fails; the third sets errno itself before each call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>

#include "platform/SocketErrors.h"

TEST(SocketErrorsTest, ErrnoValuesTakeTheirWinsockNumbers)
{
    struct Case {
        int error;
        int code;
    };
    // On Linux EAGAIN and EWOULDBLOCK are one number, so their rows must expect the same code,
    // 10035.
    const Case cases[] = {
        {EINTR, 10004},        {EBADF, 10009},         {EACCES, 10013},       {EFAULT, 10014},
        {EINVAL, 10022},       {EMFILE, 10024},        {EAGAIN, 10035},       {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10036},  {EALREADY, 10037},      {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},
        {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
        {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045}, {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
        {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},
        {ENETRESET, 10052},    {ECONNABORTED, 10053},  {ECONNRESET, 10054},   {ENOBUFS, 10055},
        {EISCONN, 10056},      {ENOTCONN, 10057},      {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},     {EHOSTUNREACH, 10065},
        // No Winsock counterpart: the number stays as it is.
        {EIO, EIO},            {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketErrorFromErrno(c.error), c.code) << "errno " << c.error;
}

TEST(SocketErrorsTest, LastSocketErrorReadsErrno)
{
    errno = ECONNREFUSED;
    EXPECT_EQ(LastSocketError(), 10061);
    // A second value shows that errno is read afresh on each call: an answer kept from the first
    // would still be 10061.
    errno = EAGAIN;
    EXPECT_EQ(LastSocketError(), 10035);
}

TEST(SocketErrorsTest, ResolverResultsTakeTheHostErrorNumbers)
{
    struct Case {
        int result;
        int code;
    };
    // Success stays 0, and an unknown name (11001) is kept apart from a name without an address
    // (11004).
    const Case cases[] = {
        {0, 0}, {EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003}, {EAI_NODATA, 11004},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketErrorFromResolver(c.result), c.code) << "result " << c.result;
}
