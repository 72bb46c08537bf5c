/*
 * Translates errno values and getaddrinfo results into Winsock numbers. The errno side searches
 * one constant table; the resolver side is a switch that goes through the same table when the
 * resolver blames a system call.
 */
#include "platform/SocketErrors.h"

#include <cerrno>
#include <netdb.h>

namespace {

struct ErrnoMapping {
    int error;
    int code;
};

// errno values with a Winsock counterpart; ENOTSOCK to ESHUTDOWN keep the
// order of 10038 to 10058.
constexpr ErrnoMapping kErrnoMappings[] = {
    {EINTR, 10004},
    {EBADF, 10009},
    {EACCES, 10013},
    {EFAULT, 10014},
    {EINVAL, 10022},
    {EMFILE, 10024},
    {ENFILE, 10024},
    {EAGAIN, 10035},
    {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOBUFS, 10055},
    {ENOMEM, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},
    {EPIPE, 10058},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
};

}  // namespace

int SocketErrorFromErrno(int error)
{
    // The first match wins. On Linux EAGAIN and EWOULDBLOCK are one value, so the earlier row
    // answers for both, with 10035.
    for (const ErrnoMapping& mapping : kErrnoMappings)
        if (mapping.error == error)
            return mapping.code;
    return error;
}

int LastSocketError()
{
    // Call this before anything else that may overwrite errno.
    return SocketErrorFromErrno(errno);
}

int SocketErrorFromResolver(int result)
{
    switch (result) {
    case 0:
        return 0;
    case EAI_NONAME:
        return kWsaHostNotFound;
    case EAI_AGAIN:
        return kWsaTryAgain;
    case EAI_FAIL:
        return kWsaNoRecovery;
    case EAI_NODATA:
        return kWsaNoData;
    case EAI_MEMORY:
        return kWsaNoBufferSpace;
    // Here the cause is in errno, so convert right after getaddrinfo: ECONNREFUSED, for example,
    // gives 10061.
    case EAI_SYSTEM:
        return LastSocketError();
    // Results without a case, such as EAI_FAMILY, give 11003.
    default:
        return kWsaNoRecovery;
    }
}
