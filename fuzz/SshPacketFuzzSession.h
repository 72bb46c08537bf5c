#pragma once
// Shared by the packet reader fuzz targets: a client session whose packet
// layer reads what the fuzzer gives, either as raw bytes from the host or as
// plaintext packets that a host end here frames, enciphers and
// authenticates, so that the reader's checks after decryption are reached.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "SshFuzzHost.h"
#include "ssh/SshAlloc.h"
#include "ssh/transport/SshCipher.h"
#include "ssh/SshContext.h"
#include "ssh/transport/SshCrc32.h"
#include "ssh/transport/SshDirectionKeys.h"
#include "ssh/SshLog.h"
#include "ssh/transport/SshMac.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace ssh_fuzz {

using Bytes = std::vector<uint8_t>;

inline void FillKey(uint8_t* bytes, uint32_t n, uint8_t seed)
{
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 37);
}

// How a refused packet may end the session: disconnected (also by the
// host's own DISCONNECT), or a protocol, buffer, key, compression or attack
// detector error.
inline bool EndedAsRefused(int32_t state)
{
    return state == SSH_STATE_DISCONNECTED || state == SSH_ERR_PROTOCOL || state == SSH_ERR_BUFFER ||
           state == SSH_ERR_CRYPTO || state == SSH_ERR_COMPRESS || state == SSH_ERR_ATTACK;
}

// A whole session with its packet layer, released like the SSH control does.
class Session {
public:
    explicit Session(bool protocol2) : m_vars(new SSHVars())
    {
        ssh_context_init(m_vars.get(), &m_host, nullptr, "fuzz", nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        m_vars->options.log_level = 0;
        m_vars->proto20_mode = protocol2 ? 1 : 0;
        FUZZ_CHECK(ssh_run_guarded([&] { packet_set_connection(m_vars.get()); }));
    }
    ~Session()
    {
        packet_teardown(m_vars.get());
        ssh_context_free(m_vars.get());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SSHVars* get() const { return m_vars.get(); }

    // Installs protocol 2 receive keys at once, as a NEWKEYS would.
    void KeyReceive(const SshCipherRow* row, const char* mac, bool zlib, uint8_t seed)
    {
        SSHVars* ctx = get();
        FUZZ_CHECK(ssh_run_guarded([&] {
            DirectionKeys* keys = direction_keys_new(ctx);
            keys->enc.name = xstrdup(ctx, row->name);
            keys->enc.cipher = row;
            keys->enc.key_len = row->key_length;
            keys->enc.block_size = row->block_size;
            keys->enc.key = static_cast<uint8_t*>(xmalloc(ctx, row->key_length + 1));
            FillKey(keys->enc.key, row->key_length, seed);
            keys->enc.iv = static_cast<uint8_t*>(xmalloc(ctx, row->block_size));
            FillKey(keys->enc.iv, row->block_size, static_cast<uint8_t>(seed + 1));
            if (mac != nullptr) {
                mac_init(ctx, &keys->mac, mac);
                keys->mac.name = xstrdup(ctx, mac);
                keys->mac.key = static_cast<uint8_t*>(xmalloc(ctx, keys->mac.key_len));
                FillKey(keys->mac.key, keys->mac.key_len, static_cast<uint8_t>(seed + 2));
            }
            keys->comp.type = zlib ? SSH_COMP_ZLIB : SSH_COMP_NONE;
            keys->comp.name = xstrdup(ctx, zlib ? "zlib" : "none");
            kex_put_keys(ctx, SSH_KEYS_RECEIVE, keys);
            set_newkeys(ctx, SSH_KEYS_RECEIVE);
        }));
    }

    // Feeds the bytes in pieces and polls after each piece; checks what the
    // reader hands out and how a refusal ends the session. False once the
    // session has ended.
    template <class TypeCheck>
    bool Feed(const uint8_t* data, size_t size, size_t piece, TypeCheck typeAllowed)
    {
        SSHVars* ctx = get();
        for (size_t at = 0; at < size;) {
            size_t n = piece < size - at ? piece : size - at;
            bool completed = ssh_run_guarded([&] {
                packet_feed_input(ctx, data + at, static_cast<uint32_t>(n));
                // Every complete packet is taken; a packet is at least 8
                // bytes, so the rounds are bounded by the input.
                for (size_t round = 0; round <= size / 8 + 1; ++round) {
                    uint32_t seq = 0;
                    int type = packet_poll_with_seq(ctx, &seq);
                    if (type == 0)
                        return;
                    FUZZ_CHECK(typeAllowed(type));
                    FUZZ_CHECK(packet_bytes_left(ctx) <= kSshPacketMaxLength);
                    // What a handler would do: read a field, skip the rest.
                    uint32_t left = 0;
                    packet_take_raw(ctx, &left);
                    if (left >= 4)
                        packet_take_int(ctx);
                }
                FUZZ_CHECK(false);
            });
            if (!completed) {
                FUZZ_CHECK(EndedAsRefused(ctx->state));
                return false;
            }
            at += n;
        }
        FUZZ_CHECK(ctx->state < SSH_STATE_DISCONNECTED);
        return true;
    }

private:
    SshFuzzHost m_host;
    std::unique_ptr<SSHVars> m_vars;
};

// The host end's cipher and MAC for framing plaintext packets.
class HostEnd {
public:
    HostEnd() : m_session(true)
    {
        static const uint8_t noKey[1] = {0};
        Key(cipher_find_name("none"), noKey, 0, nullptr);
    }
    ~HostEnd()
    {
        cipher_cleanup(m_session.get(), &m_state);
        mac_clear(&m_mac);
    }
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;

    void Key(const SshCipherRow* row, const uint8_t* key, uint32_t keyLength, const uint8_t* iv)
    {
        FUZZ_CHECK(ssh_run_guarded([&] {
            cipher_init(m_session.get(), &m_state, row, key, keyLength, iv, iv != nullptr ? row->block_size : 0,
                        CIPHER_ENCRYPT);
        }));
        m_block = row->block_size;
    }

    // The protocol 2 keys that Session::KeyReceive installs for the same seed.
    void Key2(const SshCipherRow* row, const char* mac, uint8_t seed)
    {
        Bytes key(row->key_length + 1), iv(row->block_size);
        FillKey(key.data(), row->key_length, seed);
        FillKey(iv.data(), row->block_size, static_cast<uint8_t>(seed + 1));
        Key(row, key.data(), row->key_length, iv.data());
        if (mac != nullptr) {
            FUZZ_CHECK(ssh_run_guarded([&] { mac_init(m_session.get(), &m_mac, mac); }));
            m_macKey.assign(m_mac.key_len, 0);
            FillKey(m_macKey.data(), m_mac.key_len, static_cast<uint8_t>(seed + 2));
            m_mac.key = m_macKey.data();
            m_mac.enabled = 1;
        }
    }

    // Enciphers the plaintext (whole blocks) onto wire, with the MAC of the
    // next sequence number behind it when a MAC is keyed.
    void Seal(const Bytes& plain, Bytes& wire, size_t from = 0)
    {
        size_t at = wire.size();
        wire.resize(at + plain.size() - from);
        FUZZ_CHECK(ssh_run_guarded([&] {
            cipher_encrypt(m_session.get(), &m_state, wire.data() + at, plain.data() + from,
                           static_cast<uint32_t>(plain.size() - from));
            if (m_mac.enabled) {
                const uint8_t* mac = mac_compute(m_session.get(), &m_mac, m_seq, plain.data(),
                                                 static_cast<uint32_t>(plain.size()));
                wire.insert(wire.end(), mac, mac + m_mac.mac_len);
            }
        }));
        ++m_seq;
    }

    uint32_t Block() const { return m_block; }

private:
    Session m_session;
    CipherState m_state{};
    SshMac m_mac{};
    Bytes m_macKey;
    uint32_t m_block = 8;
    uint32_t m_seq = 0;
};

// Splits the fuzzer's bytes into chunks, each led by a 16-bit length.
inline std::vector<Bytes> Chunks(const uint8_t* data, size_t size)
{
    std::vector<Bytes> chunks;
    for (size_t at = 0; at + 2 <= size;) {
        size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        chunks.emplace_back(data + at, data + at + length);
        at += length;
    }
    return chunks;
}

}  // namespace ssh_fuzz
