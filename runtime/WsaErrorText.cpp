/*
 * Turns a Winsock error number into readable English by searching a fixed table. The table is
 * built at compile time and never changes, so the lookup needs no lock and no set-up call, and
 * several threads may use it at once. The caller gets a pointer to a string literal, which stays
 * valid for the whole run and must not be freed.
 */
#include "runtime/WsaErrorText.h"

namespace {

// One row pairs a code with its text. The row only points to the literal and owns nothing.
struct WsaErrorRow {
    // An int, the type in which WSAGetLastError returns its codes.
    int code;
    const char* text;
};

// Most texts are a short title, then " -- " and an explanation; 10009 has a title alone. None ends
// in a full stop or a line feed, so a message can go on after it. The codes stand in ascending
// order with gaps, for example from 10058 to 10060, so a code cannot serve as an index. The order
// only helps the reader, as the lookup does not depend on it. Each code must appear once, because
// a second row with the same code would never be reached.
constexpr WsaErrorRow kWsaErrorRows[] = {
    {10004, "Interrupted Function Call -- A blocking operation was cancelled"},
    {10009, "Bad file descriptor"},
    {10013, "Permission Denied -- An attempt to access a socket was forbidden by its access permissions"},
    {10014, "Bad Address -- An invalid pointer address was specified in a function call"},
    {10022, "Invalid Argument -- An invalid argument was passed to a function"},
    {10024, "Too Many Open Files -- There are too many open sockets"},
    {10035, "Resource Temporarily Unavailable -- The specified socket operation cannot be completed immediately, but the operation should be retried later"},
    {10036, "Operation Now in Progress -- A blocking operation is currently executing"},
    {10037, "Operation Already in Progress -- An operation was attempted on a non-binding socket that already had an operation in progress"},
    {10038, "Socket Operation on Non-Socket -- An operation was attempted on something that is not a socket"},
    {10039, "Destination Address Required -- A required address was omitted from a socket operation"},
    {10040, "Message Too Long -- A message was sent on a datagram socket that exceeds the internal message buffer or some other limit"},
    {10041, "Protocol Wrong Type for Socket -- A protocol was specified that is not supported by the target socket"},
    {10042, "Bad Protocol Option -- An unknown, invalid, or unsupported protocol option or field was specified"},
    {10043, "Protocol Not Supported -- The specified protocol is not supported or is not implemented"},
    {10044, "Socket Type Not Supported -- The specified socket type is not supported in the address family"},
    {10045, "Operation Not Supported -- The specified operation is not supported by the referenced object"},
    {10046, "Protocol Family Not Supported -- The specified protocol family is not supported or is not implemented"},
    {10047, "Address Family Not Supported by Protocol Family -- An address incompatible with the requested network protocol was used"},
    {10048, "Address Already in Use -- An attempt to use the same IP address and port with two different sockets simultaneously was made"},
    {10049, "Cannot Assign Requested Address -- The requested address is not valid (given the context of the function)"},
    {10050, "Network is Down -- A socket operation encountered a network that is down"},
    {10051, "Network is Unreachable -- A socket operation encountered an unreachable network"},
    {10052, "Network Dropped Connection on Reset -- A connection was broken due to 'keep-alive' activity detecting a failure"},
    {10053, "Software Caused Connection Abort -- A connection was aborted by software on the host computer"},
    {10054, "Connection Reset by Peer -- A connection was forcibly closed by the remote host"},
    {10055, "No Buffer Space Available -- A socket operation could not be performed because the system ran out of buffer space or the queue was full"},
    {10056, "Socket is Already Connected -- A connect request was made on a socket that is already connected"},
    {10057, "Socket is Not Connected -- An attempt to send or receive data failed because the socket is not connected"},
    {10058, "Cannot Send After Socket Shutdown -- An attempt to send or receive data failed because the socket has already been shut down"},
    {10060, "Connection Timed Out -- The remote host failed to respond within the timeout period"},
    {10061, "Connection Refused -- The target machine actively refused the attempt to connect to it"},
    {10064, "Host is Down -- The destination host is down"},
    {10065, "No Route to Host -- The destination host is unreachable"},
    {10067, "Too Many Processes -- The Winsock implementation has exceeded the number of applications that can use it simultaneously"},
    {10091, "Network Subsystem is Unavailable -- The underlying system to provide network services is unavailable"},
    {10092, "winsock.dll Version Out of Range -- The Winsock implementation does not support the requested Winsock version"},
    {10093, "Successful WSAStartup Not Yet Performed -- The calling application has not successfully called WSAStartup() to initiate a Winsock session"},
    {10101, "Graceful Shutdown in Progress -- The remote party has initiated a graceful shutdown sequence"},
    {11001, "Host Not Found -- No network host matching the hostname or address was found"},
    {11002, "Non-Authoritative Host Not Found -- A temporary error while resolving a hostname occured, and should be retried later"},
    {11003, "This is a Non-Recoverable Error -- Some sort of non-recoverable error occured during a database lookup"},
    {11004, "Valid Name, No Data Record of Requested Type -- The requested name is valid and was found, but does not have the associated data requested"},
};

// Adding or removing a row breaks the build until this number is changed too, so a row cannot get
// lost unnoticed. With a 4-byte int, 4 bytes of padding and an 8-byte pointer a row takes 16
// bytes, and 688 / 16 gives 43. A wrong code or a duplicate is not caught here.
static_assert(sizeof kWsaErrorRows / sizeof kWsaErrorRows[0] == 43);

}  // namespace

const char* WsaErrorText(int code)
{
    // A linear search: 10061 is found at the 32nd row, while 0 or 10059 is compared with all 43
    // rows and falls through to the return below.
    for (const WsaErrorRow& row : kWsaErrorRows)
        if (row.code == code)
            return row.text;
    // A literal rather than null, so a caller can pass the result straight to a %s.
    return "";
}
