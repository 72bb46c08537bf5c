#pragma once
#include <cstdint>

// Message numbers of SSH protocol 2 (RFC 4250) that the client handles.
constexpr int SSH2_MSG_DISCONNECT = 1;
constexpr int SSH2_MSG_IGNORE = 2;
constexpr int SSH2_MSG_UNIMPLEMENTED = 3;
constexpr int SSH2_MSG_DEBUG = 4;
constexpr int SSH2_MSG_SERVICE_REQUEST = 5;
constexpr int SSH2_MSG_SERVICE_ACCEPT = 6;
constexpr int SSH2_MSG_KEXINIT = 20;
constexpr int SSH2_MSG_NEWKEYS = 21;
constexpr int SSH2_MSG_KEXDH_INIT = 30;
constexpr int SSH2_MSG_KEXDH_REPLY = 31;
constexpr int SSH2_MSG_KEX_ECDH_INIT = 30;
constexpr int SSH2_MSG_KEX_ECDH_REPLY = 31;
constexpr int SSH2_MSG_KEX_DH_GEX_GROUP = 31;
constexpr int SSH2_MSG_KEX_DH_GEX_INIT = 32;
constexpr int SSH2_MSG_KEX_DH_GEX_REPLY = 33;
constexpr int SSH2_MSG_KEX_DH_GEX_REQUEST = 34;
constexpr int SSH2_MSG_KEX_DH_GEX_REQUEST_OLD = 30;
constexpr int SSH2_MSG_USERAUTH_REQUEST = 50;
constexpr int SSH2_MSG_USERAUTH_FAILURE = 51;
constexpr int SSH2_MSG_USERAUTH_SUCCESS = 52;
constexpr int SSH2_MSG_USERAUTH_BANNER = 53;
constexpr int SSH2_MSG_USERAUTH_PK_OK = 60;
constexpr int SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ = 60;
constexpr int SSH2_MSG_USERAUTH_INFO_REQUEST = 60;
constexpr int SSH2_MSG_USERAUTH_INFO_RESPONSE = 61;
constexpr int SSH2_MSG_GLOBAL_REQUEST = 80;
constexpr int SSH2_MSG_REQUEST_SUCCESS = 81;
constexpr int SSH2_MSG_REQUEST_FAILURE = 82;
constexpr int SSH2_MSG_CHANNEL_OPEN = 90;
constexpr int SSH2_MSG_CHANNEL_OPEN_CONFIRMATION = 91;
constexpr int SSH2_MSG_CHANNEL_OPEN_FAILURE = 92;
constexpr int SSH2_MSG_CHANNEL_WINDOW_ADJUST = 93;
constexpr int SSH2_MSG_CHANNEL_DATA = 94;
constexpr int SSH2_MSG_CHANNEL_EXTENDED_DATA = 95;
constexpr int SSH2_MSG_CHANNEL_EOF = 96;
constexpr int SSH2_MSG_CHANNEL_CLOSE = 97;
constexpr int SSH2_MSG_CHANNEL_REQUEST = 98;
constexpr int SSH2_MSG_CHANNEL_SUCCESS = 99;
constexpr int SSH2_MSG_CHANNEL_FAILURE = 100;

// Reason code of a protocol 2 DISCONNECT that the client sends.
constexpr int SSH2_DISCONNECT_PROTOCOL_ERROR = 2;

// Message numbers of SSH protocol 1.5 (and 1.3).
constexpr int SSH_MSG_NONE = 0;
constexpr int SSH_MSG_DISCONNECT = 1;
constexpr int SSH_SMSG_PUBLIC_KEY = 2;
constexpr int SSH_CMSG_SESSION_KEY = 3;
constexpr int SSH_CMSG_USER = 4;
constexpr int SSH_CMSG_AUTH_RSA = 6;
constexpr int SSH_SMSG_AUTH_RSA_CHALLENGE = 7;
constexpr int SSH_CMSG_AUTH_RSA_RESPONSE = 8;
constexpr int SSH_CMSG_AUTH_PASSWORD = 9;
constexpr int SSH_CMSG_REQUEST_PTY = 10;
constexpr int SSH_CMSG_EXEC_SHELL = 12;
constexpr int SSH_SMSG_SUCCESS = 14;
constexpr int SSH_SMSG_FAILURE = 15;
constexpr int SSH_CMSG_STDIN_DATA = 16;
constexpr int SSH_SMSG_STDOUT_DATA = 17;
constexpr int SSH_SMSG_STDERR_DATA = 18;
constexpr int SSH_CMSG_EOF = 19;
constexpr int SSH_SMSG_EXITSTATUS = 20;
constexpr int SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 21;
constexpr int SSH_MSG_CHANNEL_OPEN_FAILURE = 22;
constexpr int SSH_MSG_CHANNEL_DATA = 23;
constexpr int SSH_MSG_CHANNEL_CLOSE = 24;               // protocol 1.3
constexpr int SSH_MSG_CHANNEL_CLOSE_CONFIRMATION = 25;  // protocol 1.3
constexpr int SSH_MSG_CHANNEL_INPUT_EOF = 24;           // protocol 1.5
constexpr int SSH_MSG_CHANNEL_OUTPUT_CLOSED = 25;       // protocol 1.5
constexpr int SSH_SMSG_X11_OPEN = 27;
constexpr int SSH_MSG_PORT_OPEN = 29;
constexpr int SSH_SMSG_AGENT_OPEN = 31;
constexpr int SSH_MSG_IGNORE = 32;
constexpr int SSH_CMSG_EXIT_CONFIRMATION = 33;
constexpr int SSH_MSG_DEBUG = 36;
constexpr int SSH_CMSG_AUTH_TIS = 39;
constexpr int SSH_SMSG_AUTH_TIS_CHALLENGE = 40;
constexpr int SSH_CMSG_AUTH_TIS_RESPONSE = 41;

// Protocol 1 authentication numbers; the host's mask has bit n for number n.
constexpr int SSH_AUTH_RSA = 2;
constexpr int SSH_AUTH_PASSWORD = 3;
constexpr int SSH_AUTH_TIS = 5;

// Protocol 1 flags the client announces with its session key: the screen
// number in X11 opens and the originator's host in forwarded opens.
constexpr uint32_t SSH_PROTOFLAG_SCREEN_NUMBER = 1;
constexpr uint32_t SSH_PROTOFLAG_HOST_IN_FWD_OPEN = 2;
