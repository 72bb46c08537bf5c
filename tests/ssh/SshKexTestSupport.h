#pragma once
// The key-exchange tests' two ends: a client session whose host interface
// keeps saved host-key fingerprints, driven one host message at a time
// through the dispatcher as the interactive loop drives it; and a scripted
// host that answers with its own Diffie-Hellman arithmetic, exchange hash,
// key derivation and framing (the packet tests' host end keyed with the
// derived keys), so that every step can be broken on purpose.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SshKeyFixtures.h"
#include "SshPacketTestSupport.h"
#include "ssh/SshCompat.h"
#include "ssh/SshContext.h"
#include "ssh/kex/SshDh.h"
#include "ssh/transport/SshDispatch.h"
#include "ssh/kex/SshKex.h"
#include "ssh/keys/SshKeyLoad.h"
#include "ssh/keys/SshKeySign.h"
#include "ssh/SshOpenSsl.h"

// The key-exchange tests' own namespace keeps their helpers apart from
// those of the other SSH test headers.
namespace ssh_test::kex {

inline BignumPtr BnFromHex(const std::string& hex)
{
    BIGNUM* value = nullptr;
    BN_hex2bn(&value, hex.c_str());
    return BignumPtr(value);
}

inline std::string BnToHex(const BIGNUM* value)
{
    char* text = BN_bn2hex(value);
    std::string hex = text != nullptr ? text : "";
    OPENSSL_free(text);
    for (char& c : hex)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // OpenSSL writes whole bytes; the vectors write the number.
    size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

// Wire encodings of the host end, written here rather than taken from the
// client's buffer code.
inline void PutString(Bytes& out, const Bytes& data)
{
    PutBe32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

inline void PutString(Bytes& out, const std::string& text)
{
    PutString(out, BytesOf(text));
}

inline void PutMpint(Bytes& out, const BIGNUM* value)
{
    Bytes body(static_cast<size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, body.data());
    if (!body.empty() && (body[0] & 0x80) != 0)
        body.insert(body.begin(), 0);
    PutString(out, body);
}

// Reads the fields of a message body; a read past the end fails the test.
class FieldReader {
public:
    explicit FieldReader(const Bytes& data, size_t at = 0) : m_data(data), m_at(at) {}
    uint32_t U32()
    {
        if (m_at + 4 > m_data.size()) {
            ADD_FAILURE() << "message too short for a uint32";
            return 0;
        }
        uint32_t value = read_be32(&m_data[m_at]);
        m_at += 4;
        return value;
    }
    Bytes String()
    {
        uint32_t length = U32();
        if (m_at + length > m_data.size()) {
            ADD_FAILURE() << "message too short for a string of " << length;
            return Bytes();
        }
        Bytes value(m_data.begin() + static_cast<long>(m_at), m_data.begin() + static_cast<long>(m_at + length));
        m_at += length;
        return value;
    }
    BignumPtr Mpint()
    {
        Bytes body = String();
        return BignumPtr(BN_bin2bn(body.data(), static_cast<int>(body.size()), nullptr));
    }
    bool AtEnd() const { return m_at == m_data.size(); }

private:
    const Bytes& m_data;
    size_t m_at;
};

// A host interface with the saved fingerprints of one host service.
class SavedKeysHost : public RecordingHost {
public:
    bool HasHostService() const override { return true; }
    bool VerifyHostKey() const override { return verify; }
    bool ReadSavedKeyFingerprint(int slot, char* out, size_t size) override
    {
        if (slot < 0 || slot > 1 || slots[slot].empty())
            return false;
        snprintf(out, size, "%s", slots[slot].c_str());
        return true;
    }
    bool SaveKeyFingerprint(int slot, const char* fingerprint) override
    {
        if (slot < 0 || slot > 1)
            return false;
        slots[slot] = fingerprint;
        ++saves;
        return true;
    }

    std::string slots[2];
    bool verify = true;
    int saves = 0;
};

// The client end: a protocol 2 session with its packet layer, the versions
// of both sides, and the key exchange started by kex_setup with the
// session's host-key hooks.
class KexClient {
public:
    explicit KexClient(uint32_t compatFlags = 0, ISshSessionHost* host = nullptr) : m_vars(new SSHVars())
    {
        ssh_context_init(m_vars.get(), host != nullptr ? host : &this->host, nullptr, "Host1", nullptr, nullptr,
                         nullptr, 0, nullptr, 0, 0);
        m_vars->proto20_mode = 1;
        m_vars->compat_flags = compatFlags;
        snprintf(m_vars->client_version, sizeof m_vars->client_version, "%s", "SSH-2.0-Quillarch_4.5");
        snprintf(m_vars->server_version, sizeof m_vars->server_version, "%s", "SSH-2.0-ScriptedHost_1.0");
        packet_set_connection(m_vars.get());
    }
    ~KexClient()
    {
        packet_teardown(m_vars.get());
        ssh_context_free(m_vars.get());
    }
    KexClient(const KexClient&) = delete;
    KexClient& operator=(const KexClient&) = delete;

    SSHVars* get() const { return m_vars.get(); }
    KexState* kex() const { return m_vars->kex.state; }
    int State() const { return m_vars->state; }
    std::string ErrorText() const { return m_vars->error_text; }

    // Starts the exchange: our KEXINIT goes out.
    bool Start()
    {
        return ssh_run_guarded([&] { kex_setup(get(), kex_host_key_check, kex_host_key_proven); });
    }

    // Hands the host's bytes to the packet layer and runs the dispatcher
    // over every complete packet, as the interactive loop does; false when
    // the session ended on the way. When the exchange runs on a thread of
    // its own (threaded), the bytes go to connection_in instead.
    bool Deliver(const Bytes& bytes)
    {
        if (threaded) {
            SshStream& in = m_vars->streams[SSH_STREAM_CONNECTION_IN];
            SshStreamGuard guard(in.lock);
            buffer_add(get(), &in.buffer, bytes.data(), static_cast<uint32_t>(bytes.size()));
            return true;
        }
        return ssh_run_guarded([&] {
            if (!bytes.empty())
                packet_feed_input(get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
            dispatch_loop(get(), DISPATCH_NONBLOCK, nullptr, nullptr);
        });
    }

    // Sends a message of the client (queued by the packet layer while keys
    // are renewed).
    void Send(int type, const Bytes& data)
    {
        ASSERT_TRUE(ssh_run_guarded([&] {
            packet_start(get(), type);
            if (!data.empty())
                packet_add_raw(get(), data.data(), static_cast<uint32_t>(data.size()));
            packet_send(get());
        }));
    }

    // The next message of the host's bytes for the caller, without the
    // dispatcher: its type (0 when none is complete) and its data.
    int Poll(const Bytes& bytes, Bytes* data)
    {
        int type = -1;
        ssh_run_guarded([&] {
            if (!bytes.empty())
                packet_feed_input(get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
            uint32_t seq = 0;
            type = packet_poll_with_seq(get(), &seq);
            uint32_t length = 0;
            const uint8_t* rest = packet_take_raw(get(), &length);
            if (data != nullptr)
                data->assign(rest, rest + length);
        });
        return type;
    }

    // What the client has written for the host (also after a disconnect,
    // which leaves its DISCONNECT in connection_out).
    Bytes TakeWire()
    {
        if (!threaded && m_vars->packet.initialized)
            ssh_run_guarded([&] { packet_flush_all(get()); });
        SshStream& out = m_vars->streams[SSH_STREAM_CONNECTION_OUT];
        SshStreamGuard guard(out.lock);
        Bytes bytes(buffer_data(&out.buffer), buffer_data(&out.buffer) + buffer_len(&out.buffer));
        buffer_reset(&out.buffer);
        return bytes;
    }

    // The exchange runs on a thread of its own (ssh_kex2): the host's bytes
    // go through connection_in, and the host waits for the client's.
    bool threaded = false;

    std::string Screen() const
    {
        SshBuffer& err = m_vars->streams[SSH_STREAM_STDERR].buffer;
        return std::string(reinterpret_cast<const char*>(buffer_data(&err)), buffer_len(&err));
    }

    SavedKeysHost host;

private:
    std::unique_ptr<SSHVars> m_vars;
};

// The host end's framing keyed with explicit bytes (the derived keys).
template <class Base>
class KeyedHostDirection : public Base {
public:
    void KeyWith(const std::string& cipher, const Bytes& key, const Bytes& iv, const std::string& mac,
                 const Bytes& macKey)
    {
        const SshCipherRow* row = cipher_find_name(cipher.c_str());
        ASSERT_NE(row, nullptr) << cipher;
        cipher_init(this->get(), &this->m_state, row, key.data(), row->key_length, iv.data(), row->block_size,
                    this->m_mode);
        this->m_block = row->block_size;
        this->m_keyed = true;
        mac_clear(&this->m_mac);
        this->m_mac = SshMac();
        ASSERT_EQ(mac_init(this->get(), &this->m_mac, mac.c_str()), 0) << mac;
        this->m_macKey = macKey;
        this->m_mac.key = this->m_macKey.data();
        this->m_mac.key_len = static_cast<uint32_t>(this->m_macKey.size());
        this->m_mac.enabled = 1;
    }
    uint32_t MacLength() const { return this->m_mac.enabled ? this->m_mac.mac_len : 0; }
};

using KeyedFramer = KeyedHostDirection<HostFramer>;

class KeyedDeframer : public KeyedHostDirection<HostDeframer> {
public:
    // Every complete frame of the bytes, one keying at a time: reads frames
    // until one of type stopAt (which is returned too); the rest of the
    // bytes stays in Pending for the next keys.
    std::vector<HostDeframer::Frame> Read(const Bytes& bytes, int stopAt = -1)
    {
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
        std::vector<HostDeframer::Frame> frames;
        while (!m_pending.empty()) {
            std::vector<HostDeframer::Frame> one = Read2(m_pending, 1);
            if (one.empty())
                break;
            size_t used = 4 + one[0].length + MacLength();
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(used));
            frames.push_back(one[0]);
            if (!one[0].payload.empty() && one[0].payload[0] == stopAt)
                break;
        }
        return frames;
    }
    const Bytes& Pending() const { return m_pending; }

private:
    Bytes m_pending;
};

// The exchange derivation as the host computes it (RFC 4253, section 7.2).
inline Bytes DeriveKey(const EVP_MD* md, const BIGNUM* shared, const Bytes& hash, char letter, const Bytes& sessionId,
                       size_t need)
{
    Bytes secret;
    PutMpint(secret, shared);
    Bytes key;
    Bytes input = secret;
    input.insert(input.end(), hash.begin(), hash.end());
    input.push_back(static_cast<uint8_t>(letter));
    input.insert(input.end(), sessionId.begin(), sessionId.end());
    while (key.size() < need) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(input.data(), input.size(), digest, &length, md, nullptr);
        key.insert(key.end(), digest, digest + length);
        input = secret;
        input.insert(input.end(), hash.begin(), hash.end());
        input.insert(input.end(), key.begin(), key.end());
    }
    key.resize(need);
    return key;
}

// What the scripted host proposes and how it answers; every field that is
// not the honest default breaks one step of the exchange.
struct HostScript {
    std::string kex = "diffie-hellman-group14-sha1";
    std::string hostKeys = "ssh-rsa";
    std::string ciphers = "aes128-ctr";
    std::string macs = "hmac-sha1";
    std::string compression = "none";
    bool firstFollows = false;
    int guessType = 0;  // a guessed method packet sent right behind KEXINIT
    size_t kexinitCut = 0;  // bytes cut from the end of the KEXINIT body
    Bytes kexinitTrailing;  // bytes behind the KEXINIT body

    // The group of a group exchange: a prime of primeBits (random, odd unless
    // evenPrime) or group 14's prime when 0; the generator in hex.
    int primeBits = 0;
    bool evenPrime = false;
    std::string generator = "2";

    enum class Public { Honest, Zero, One, PMinusOne, P, SingleBit };
    Public serverPublic = Public::Honest;
    Bytes curvePoint;                    // these bytes as the host's X25519 point
    bool badSignature = false;           // the signature covers other data
    std::string blobKey;                 // another fixture's blob than the signing key's
    Bytes blobOverride;                  // these bytes as the host key blob
    Bytes trailing;                      // bytes behind the reply's fields
    int replyType = 0;                   // the reply's type instead of the right one
    bool sendNewkeys = true;
};

// The host end of a key exchange: its host key, its framing in both
// directions (keyed after each NEWKEYS), and the state it needs for
// re-keying (session ID).
class ScriptedHost {
public:
    // The host key from a PEM fixture ("rsa1024.pem", "dsa1024.pem"), or a
    // key of its own when given.
    explicit ScriptedHost(const std::string& keyFixture = "rsa1024.pem", EVP_PKEY* ownKey = nullptr)
    {
        if (ownKey != nullptr) {
            m_key = m_keys.Own(key_new(m_keys.get(), KEY_RSA));
            m_key->pkey = ownKey;
        } else {
            std::string text = Fixture(keyFixture);
            m_key = m_keys.Own(key_load_private_pem(m_keys.get(), reinterpret_cast<const uint8_t*>(text.data()),
                                                    static_cast<uint32_t>(text.size()), KEY_UNSPEC, "", nullptr));
        }
    }

    KeyRecord* Key() const { return m_key; }
    Bytes Blob(KeyRecord* key = nullptr) { return m_keys.Blob(key != nullptr ? key : m_key); }
    std::string Fingerprint() { return m_keys.Fingerprint(m_key, KEY_FP_SHA1, KEY_FP_HEX); }
    const Bytes& SessionId() const { return m_sessionId; }
    const Bytes& LastHash() const { return m_hash; }

    // The host's KEXINIT body for the script.
    Bytes KexinitBody(const HostScript& script) const
    {
        Bytes body(16, 0x5A);
        const std::string lists[] = {script.kex,        script.hostKeys,    script.ciphers, script.ciphers,
                                     script.macs,       script.macs,        script.compression,
                                     script.compression, "",                 ""};
        for (const std::string& list : lists)
            PutString(body, list);
        body.push_back(script.firstFollows ? 1 : 0);
        PutBe32(body, 0);
        return body;
    }

    // Runs one exchange against the client. With hostFirst the host's
    // KEXINIT opens it (a re-key from the host); otherwise the client's
    // KEXINIT is already in its output. Returns true when both NEWKEYS have
    // passed and both ends hold the new keys; false as soon as the client
    // has ended the session (the test then looks at why).
    bool Exchange(KexClient& client, const HostScript& script, bool hostFirst = false,
                  const std::vector<std::pair<int, Bytes>>& clientMessagesDuring = {})
    {
        m_clientKexinit.clear();
        m_script = script;
        if (!hostFirst && !TakeClientKexinit(client))
            return false;
        m_serverKexinit = KexinitBody(script);
        Bytes sent = m_serverKexinit;
        sent.resize(sent.size() - std::min(script.kexinitCut, sent.size()));
        sent.insert(sent.end(), script.kexinitTrailing.begin(), script.kexinitTrailing.end());
        Bytes hostBytes = out.Packet2(SSH2_MSG_KEXINIT, sent);
        if (script.guessType != 0) {
            Bytes guess = out.Packet2(script.guessType, Bytes(8, 0x11));
            hostBytes.insert(hostBytes.end(), guess.begin(), guess.end());
        }
        if (!client.Deliver(hostBytes))
            return false;
        for (const auto& message : clientMessagesDuring)
            client.Send(message.first, message.second);
        if (hostFirst && !TakeClientKexinit(client))
            return false;

        std::string method = Agree(ClientList(PROPOSAL_KEX_ALGS), script.kex);
        const EVP_MD* md = MethodDigest(method);
        BignumPtr p, g;
        uint32_t gexMin = 0, gexWanted = 0, gexMax = 0;
        bool gex = method.find("group-exchange") != std::string::npos;
        bool oldRequest = false;
        if (gex) {
            Bytes payload;
            if (!NextClientMessage(client, {SSH2_MSG_KEX_DH_GEX_REQUEST, SSH2_MSG_KEX_DH_GEX_REQUEST_OLD}, payload))
                return false;
            Bytes data(payload.begin() + 1, payload.end());
            FieldReader reader(data);
            oldRequest = payload[0] == SSH2_MSG_KEX_DH_GEX_REQUEST_OLD;
            gexMin = oldRequest ? 0 : reader.U32();
            gexWanted = reader.U32();
            gexMax = oldRequest ? 0 : reader.U32();
            requestedSizes = {gexMin, gexWanted, gexMax};
            MakeGroup(script, p, g);
            Bytes group;
            PutMpint(group, p.get());
            PutMpint(group, g.get());
            if (!client.Deliver(out.Packet2(SSH2_MSG_KEX_DH_GEX_GROUP, group)))
                return false;
        } else if (method != "curve25519-sha256") {
            p = BnFromHex(method == "diffie-hellman-group1-sha1" ? kDhGroup1Prime : kDhGroup14Prime);
            g = BnFromHex("2");
        }

        Bytes blob = !script.blobOverride.empty() ? script.blobOverride
                                                  : (script.blobKey.empty() ? Blob() : OtherBlob(script.blobKey));
        Bytes hashInput;
        PutString(hashInput, std::string(client.get()->client_version));
        PutString(hashInput, std::string(client.get()->server_version));
        Bytes clientKexinit{SSH2_MSG_KEXINIT};
        clientKexinit.insert(clientKexinit.end(), m_clientKexinit.begin(), m_clientKexinit.end());
        PutString(hashInput, clientKexinit);
        Bytes serverKexinit{SSH2_MSG_KEXINIT};
        serverKexinit.insert(serverKexinit.end(), m_serverKexinit.begin(), m_serverKexinit.end());
        PutString(hashInput, serverKexinit);
        PutString(hashInput, blob);

        // The host's public value in the reply: an mpint, or the point of the
        // X25519 exchange as a string.
        Bytes publicField;
        BignumPtr k;
        if (method == "curve25519-sha256") {
            if (!CurveHalf(client, script, hashInput, publicField, k))
                return false;
        } else {
            Bytes initPayload;
            if (!NextClientMessage(client, {gex ? SSH2_MSG_KEX_DH_GEX_INIT : SSH2_MSG_KEXDH_INIT}, initPayload))
                return false;
            Bytes initData(initPayload.begin() + 1, initPayload.end());
            FieldReader initReader(initData);
            BignumPtr e = initReader.Mpint();
            clientPublic = BnToHex(e.get());

            // The host's half of the Diffie-Hellman exchange.
            BnCtxPtr bnContext(BN_CTX_new());
            BignumPtr y(BN_new()), f(BN_new());
            k.reset(BN_new());
            BN_rand(y.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
            BN_mod_exp(f.get(), g.get(), y.get(), p.get(), bnContext.get());
            BN_mod_exp(k.get(), e.get(), y.get(), p.get(), bnContext.get());
            AlterPublic(script.serverPublic, f.get(), p.get());
            if (gex) {
                if (!oldRequest)
                    PutBe32(hashInput, gexMin);
                PutBe32(hashInput, gexWanted);
                if (!oldRequest)
                    PutBe32(hashInput, gexMax);
                PutMpint(hashInput, p.get());
                PutMpint(hashInput, g.get());
            }
            PutMpint(hashInput, e.get());
            PutMpint(hashInput, f.get());
            PutMpint(hashInput, k.get());
            PutMpint(publicField, f.get());
        }
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        EVP_Digest(hashInput.data(), hashInput.size(), digest, &digestLength, md, nullptr);
        m_hash.assign(digest, digest + digestLength);

        Bytes signedData = m_hash;
        if (script.badSignature)
            signedData[0] ^= 0x01;
        uint8_t* signature = nullptr;
        uint32_t signatureLength = 0;
        EXPECT_EQ(key_sign(m_keys.get(), m_key, &signature, &signatureLength, signedData.data(),
                           static_cast<uint32_t>(signedData.size())),
                  0);
        Bytes signatureBytes(signature, signature + signatureLength);
        xfree(m_keys.get(), signature);

        Bytes reply;
        PutString(reply, blob);
        reply.insert(reply.end(), publicField.begin(), publicField.end());
        PutString(reply, signatureBytes);
        reply.insert(reply.end(), script.trailing.begin(), script.trailing.end());
        int replyType = script.replyType != 0 ? script.replyType
                                              : (gex ? SSH2_MSG_KEX_DH_GEX_REPLY : SSH2_MSG_KEXDH_REPLY);
        Bytes hostReply = out.Packet2(replyType, reply);
        if (script.sendNewkeys) {
            Bytes newkeys = out.Packet2(SSH2_MSG_NEWKEYS);
            hostReply.insert(hostReply.end(), newkeys.begin(), newkeys.end());
        }
        if (m_sessionId.empty())
            m_sessionId = m_hash;
        bool delivered = client.Deliver(hostReply);

        // The client's NEWKEYS still has the old keys; what follows it has the new ones.
        Bytes newkeys;
        if (!delivered || !NextClientMessage(client, {SSH2_MSG_NEWKEYS}, newkeys))
            return false;
        KeyBothDirections(md, k.get());
        return script.sendNewkeys;
    }

    // Reads what the client sent with the keys in force.
    std::vector<HostDeframer::Frame> Receive(KexClient& client)
    {
        std::vector<HostDeframer::Frame> frames = in.Read(client.TakeWire());
        for (const HostDeframer::Frame& frame : frames)
            clientTypes.push_back(frame.payload.empty() ? -1 : frame.payload[0]);
        return frames;
    }

    std::vector<uint32_t> requestedSizes;
    std::string clientPublic;
    std::vector<int> clientTypes;  // every message the client sent, in order
    std::string chosenCipher;
    std::string chosenMac;
    KeyedFramer out;
    KeyedDeframer in;

private:
    static const EVP_MD* MethodDigest(const std::string& kex)
    {
        return kex == "diffie-hellman-group-exchange-sha256" || kex == "curve25519-sha256" ? EVP_sha256() : EVP_sha1();
    }

    // The host's half of an X25519 exchange: takes the client's point from
    // KEX_ECDH_INIT, appends both points and the shared secret to the hash
    // input and gives the host's point (as the script alters it) for the reply.
    bool CurveHalf(KexClient& client, const HostScript& script, Bytes& hashInput, Bytes& publicField, BignumPtr& k)
    {
        Bytes initPayload;
        if (!NextClientMessage(client, {SSH2_MSG_KEX_ECDH_INIT}, initPayload))
            return false;
        Bytes initData(initPayload.begin() + 1, initPayload.end());
        FieldReader initReader(initData);
        Bytes clientPoint = initReader.String();
        clientPublic = std::string(clientPoint.begin(), clientPoint.end());
        EvpPkeyPtr ours(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        Bytes point(32);
        size_t length = point.size();
        EVP_PKEY_get_raw_public_key(ours.get(), point.data(), &length);
        Bytes secret(32);
        EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, clientPoint.data(), clientPoint.size()));
        EvpPkeyCtxPtr derive(EVP_PKEY_CTX_new(ours.get(), nullptr));
        size_t secretLength = secret.size();
        EXPECT_TRUE(peer && derive && EVP_PKEY_derive_init(derive.get()) == 1 &&
                    EVP_PKEY_derive_set_peer(derive.get(), peer.get()) == 1 &&
                    EVP_PKEY_derive(derive.get(), secret.data(), &secretLength) == 1);
        k.reset(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
        if (!script.curvePoint.empty())
            point = script.curvePoint;
        PutString(hashInput, clientPoint);
        PutString(hashInput, point);
        PutMpint(hashInput, k.get());
        PutString(publicField, point);
        return true;
    }

    bool TakeClientKexinit(KexClient& client)
    {
        Bytes payload;
        if (!NextClientMessage(client, {SSH2_MSG_KEXINIT}, payload))
            return false;
        m_clientKexinit.assign(payload.begin() + 1, payload.end());
        return true;
    }

    // The client's next message, which must be of one of the types; what
    // the client sent is kept in clientTypes either way. A message behind
    // it waits for the next read (it may need the next keys).
    bool NextClientMessage(KexClient& client, std::initializer_list<int> types, Bytes& payload)
    {
        // A client on its own thread answers in its own time: up to 10 s.
        for (int round = 0; round < (client.threaded ? 1000 : 1); ++round) {
            std::vector<HostDeframer::Frame> frames = in.Read(client.TakeWire(), SSH2_MSG_NEWKEYS);
            for (const HostDeframer::Frame& frame : frames)
                clientTypes.push_back(frame.payload.empty() ? -1 : frame.payload[0]);
            m_unread.insert(m_unread.end(), frames.begin(), frames.end());
            if (!m_unread.empty() || client.State() >= SSH_STATE_DISCONNECTED)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_unread.empty())
            return false;
        payload = m_unread.front().payload;
        m_unread.erase(m_unread.begin());
        for (int type : types)
            if (!payload.empty() && payload[0] == type)
                return true;
        return false;
    }

    // The names the host takes: for each kind, the first name of the
    // client's list that the host's list also holds (RFC 4253, 7.1).
    static std::string Agree(const std::string& clientList, const std::string& hostList)
    {
        std::vector<std::string> hostNames = Names(hostList);
        for (const std::string& name : Names(clientList))
            for (const std::string& offered : hostNames)
                if (name == offered)
                    return name;
        return std::string();
    }

    static std::vector<std::string> Names(const std::string& list)
    {
        std::vector<std::string> names;
        size_t at = 0;
        while (at <= list.size()) {
            size_t comma = list.find(',', at);
            size_t end = comma == std::string::npos ? list.size() : comma;
            if (end > at)
                names.push_back(list.substr(at, end - at));
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        return names;
    }

    std::string ClientList(int index) const
    {
        FieldReader reader(m_clientKexinit, 16);
        Bytes list;
        for (int i = 0; i <= index; ++i)
            list = reader.String();
        return std::string(list.begin(), list.end());
    }

    Bytes OtherBlob(const std::string& fixture)
    {
        std::string text = Fixture(fixture);
        KeyRecord* other = m_keys.Own(key_load_private_pem(m_keys.get(), reinterpret_cast<const uint8_t*>(text.data()),
                                                           static_cast<uint32_t>(text.size()), KEY_UNSPEC, "", nullptr));
        return Blob(other);
    }

    static void MakeGroup(const HostScript& script, BignumPtr& p, BignumPtr& g)
    {
        if (script.primeBits == 0) {
            p = BnFromHex(kDhGroup14Prime);
        } else {
            p.reset(BN_new());
            BN_rand(p.get(), script.primeBits, BN_RAND_TOP_ONE,
                    script.evenPrime ? BN_RAND_BOTTOM_ANY : BN_RAND_BOTTOM_ODD);
            if (script.evenPrime)
                BN_clear_bit(p.get(), 0);
        }
        if (script.generator == "p-1") {
            g.reset(BN_dup(p.get()));
            BN_sub_word(g.get(), 1);
        } else {
            g = BnFromHex(script.generator);
        }
    }

    static void AlterPublic(HostScript::Public how, BIGNUM* f, const BIGNUM* p)
    {
        switch (how) {
        case HostScript::Public::Honest:
            break;
        case HostScript::Public::Zero:
            BN_zero(f);
            break;
        case HostScript::Public::One:
            BN_one(f);
            break;
        case HostScript::Public::PMinusOne:
            BN_copy(f, p);
            BN_sub_word(f, 1);
            break;
        case HostScript::Public::P:
            BN_copy(f, p);
            break;
        case HostScript::Public::SingleBit:
            BN_zero(f);
            BN_set_bit(f, 700);
            break;
        }
    }

    // Keys the host's framing as the client's keys were derived: the host
    // sends with "B", "D", "F" and receives with "A", "C", "E".
    void KeyBothDirections(const EVP_MD* md, const BIGNUM* k)
    {
        std::string hostCiphers = m_script.ciphers, hostMacs = m_script.macs;
        std::string cipher = Agree(ClientList(PROPOSAL_ENC_ALGS_CTOS), hostCiphers);
        std::string mac = Agree(ClientList(PROPOSAL_MAC_ALGS_CTOS), hostMacs);
        bool zlib = Agree(ClientList(PROPOSAL_COMP_ALGS_CTOS), m_script.compression) == "zlib";
        chosenCipher = cipher;
        chosenMac = mac;
        const SshCipherRow* row = cipher_find_name(cipher.c_str());
        ASSERT_NE(row, nullptr) << cipher;
        SshMac macSettings{};
        ASSERT_EQ(mac_init(m_keys.get(), &macSettings, mac.c_str()), 0) << mac;
        size_t need = std::max({row->key_length, row->block_size, macSettings.key_len});
        auto key = [&](char letter, size_t length) {
            Bytes derived = DeriveKey(md, k, m_hash, letter, m_sessionId, need);
            derived.resize(length);
            return derived;
        };
        if (zlib) {
            DirectionSpec compressed;
            compressed.zlib = true;
            in.Key(compressed);
            out.Key(compressed);
        }
        in.KeyWith(cipher, key('C', row->key_length), key('A', row->block_size), mac, key('E', macSettings.key_len));
        out.KeyWith(cipher, key('D', row->key_length), key('B', row->block_size), mac, key('F', macSettings.key_len));
    }

    KeySession m_keys;
    KeyRecord* m_key = nullptr;
    HostScript m_script;
    std::vector<HostDeframer::Frame> m_unread;
    Bytes m_clientKexinit;
    Bytes m_serverKexinit;
    Bytes m_hash;
    Bytes m_sessionId;
};

}  // namespace ssh_test::kex
