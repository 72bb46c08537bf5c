#pragma once
#include <cstdint>

#include "ssh/SshAlloc.h"
#include "ssh/transport/SshPacket.h"

struct SSHVars;

// A string taken from the incoming packet (a tracked copy with a NUL
// added), freed when the scope ends, also when a fatal error unwinds it.
class SshPacketString {
public:
    explicit SshPacketString(SSHVars* ctx) : m_ctx(ctx), m_bytes(packet_take_string(ctx, &m_length)) {}
    ~SshPacketString() { xfree(m_ctx, m_bytes); }
    SshPacketString(const SshPacketString&) = delete;
    SshPacketString& operator=(const SshPacketString&) = delete;

    const uint8_t* bytes() const { return m_bytes; }
    const char* text() const { return reinterpret_cast<const char*>(m_bytes); }
    uint32_t length() const { return m_length; }

private:
    SSHVars* m_ctx;
    uint32_t m_length = 0;
    uint8_t* m_bytes;
};
