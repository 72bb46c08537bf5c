#pragma once

// Socket failures are reported in the Winsock numbering everywhere, so that
// logged codes and their texts read the same on every platform.
constexpr int kWsaInterrupted = 10004;
constexpr int kWsaBadDescriptor = 10009;
constexpr int kWsaInvalidArgument = 10022;
constexpr int kWsaWouldBlock = 10035;
constexpr int kWsaInProgress = 10036;
constexpr int kWsaAlreadyInProgress = 10037;
constexpr int kWsaNotSocket = 10038;
constexpr int kWsaAddressInUse = 10048;
constexpr int kWsaConnectionAborted = 10053;
constexpr int kWsaConnectionReset = 10054;
constexpr int kWsaNoBufferSpace = 10055;
constexpr int kWsaTimedOut = 10060;
constexpr int kWsaConnectionRefused = 10061;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaTryAgain = 11002;
constexpr int kWsaNoRecovery = 11003;
constexpr int kWsaNoData = 11004;

// The Winsock number of an errno value; a value without a Winsock
// counterpart is returned unchanged.
int SocketErrorFromErrno(int error);

// The Winsock number of the calling thread's errno.
int LastSocketError();

// The Winsock number of a getaddrinfo result (EAI_NONAME, EAI_AGAIN, EAI_FAIL,
// EAI_NODATA give 11001 to 11004); 0 for success.
int SocketErrorFromResolver(int result);
