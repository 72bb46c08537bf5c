/*
 * Carries a link's bytes either unchanged or through RC4, with a separate cipher state for reading
 * and for writing. StartEncryption derives both states and switches the cipher on; from then on
 * every byte must pass its state exactly once and in stream order, because the keystream position
 * is the only thing that keeps the two ends in step. A failure that breaks this order sets
 * m_streamBroken, which stops further traffic under the cipher. Writes go out either by the
 * waiting write or through the backlog shared with the base class.
 */
#include "proxy/channels/TcpClearChannel.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <openssl/crypto.h>

#include "proxy/channels/ChannelContext.h"
#include "runtime/LogLevel.h"
#include "runtime/OpenSslOwners.h"
#include "runtime/TcpSocket.h"

CTcpClearChannel* CTcpClearChannel::Create(IChannelContext* context, CTcpSocket* socket)
{
    return new (std::nothrow) CTcpClearChannel(context, socket);
}

CTcpClearChannel::CTcpClearChannel(IChannelContext* context, CTcpSocket* socket) : CTcpChannel(context, socket)
{
}

CTcpClearChannel::~CTcpClearChannel()
{
    if (m_writeBuffer)
        OPENSSL_cleanse(m_writeBuffer.get(), kWriteChunkSize);
}

int CTcpClearChannel::WaitReadable(int ms)
{
    return Socket() ? Socket()->WaitReadable(ms) : -1;
}

int CTcpClearChannel::processBytes(char* buffer, int length, int, bool& endOfFile)
{
    // Zero received bytes mean that the peer closed, with or without the cipher; the -1 below then
    // leaves the buffer as it is.
    endOfFile = length == 0;
    if (!m_encryptionOn || length <= 0)
        return -1;
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    // Deciphering in place moves the read state on by length bytes, so the same bytes must not be
    // passed in twice.
    if (m_streamBroken || !Rc4(m_readState.get(), bytes, bytes, length)) {
        // Bytes that cannot be deciphered must not reach the other side as
        // plaintext: they are dropped and the link is reported as ended.
        m_streamBroken = true;
        memset(buffer, 0, static_cast<size_t>(length));
        endOfFile = true;
        return 0;
    }
    return length;
}

int CTcpClearChannel::read(char* buffer, int size, bool& endOfFile)
{
    endOfFile = false;
    if (!Socket() || (m_encryptionOn && m_streamBroken))
        return -1;
    int count = Socket()->Recv(buffer, size);
    endOfFile = count == 0;
    if (m_encryptionOn && count > 0) {
        auto* bytes = reinterpret_cast<unsigned char*>(buffer);
        if (!Rc4(m_readState.get(), bytes, bytes, count)) {
            m_streamBroken = true;
            memset(buffer, 0, static_cast<size_t>(count));
            return -1;
        }
    }
    return count;
}

int CTcpClearChannel::write(const char* data, int length)
{
    if (!Socket())
        return -1;
    if (!m_encryptionOn || length <= 0)
        return Socket()->Send(data, length);
    if (m_streamBroken)
        return -1;
    const auto* input = reinterpret_cast<const unsigned char*>(data);
    for (int offset = 0; offset < length;) {
        int piece = length - offset < kWriteChunkSize ? length - offset : kWriteChunkSize;
        // The ciphertext goes to the channel's own buffer because the caller's bytes must stay
        // unchanged. Once a piece is enciphered the write state has moved on, so a piece that is
        // only partly sent cannot be retried and ends the stream.
        if (!Rc4(m_writeState.get(), input + offset, m_writeBuffer.get(), piece) ||
            SendAll(m_writeBuffer.get(), piece) != piece) {
            m_streamBroken = true;
            return -1;
        }
        offset += piece;
    }
    return length;
}

int CTcpClearChannel::writeAvailable(const char* data, int length)
{
    if (!Socket() || length < 0 || m_streamBroken)
        return -1;
    // Older bytes go first. While some remain, 0 is returned before anything is enciphered, so the
    // caller can offer the same plaintext again without a step in the keystream.
    int held = flushOutput();
    if (held != 0)
        return held < 0 ? -1 : 0;
    if (!m_encryptionOn)
        return Socket()->SendAvailable(data, length);
    if (!EncipherIntoBacklog(data, length))
        return -1;
    // All of the plaintext counts as taken even if the socket took only part of its ciphertext. A
    // smaller count would make the caller repeat bytes that are already in the backlog.
    return flushOutput() < 0 ? -1 : length;
}

int CTcpClearChannel::queueWrite(const char* data, int length)
{
    if (!Socket() || length < 0 || m_streamBroken)
        return -1;
    if (m_encryptionOn) {
        if (!EncipherIntoBacklog(data, length))
            return -1;
        return flushOutput() < 0 ? -1 : 0;
    }
    int sent = 0;
    // Direct sending is allowed only with an empty backlog, or the new bytes would overtake held
    // ones. If the socket takes 30 of 100 bytes, the other 70 are appended below.
    if (flushOutput() == 0) {
        sent = Socket()->SendAvailable(data, length);
        if (sent < 0)
            return -1;
    }
    return Backlog().Append(data + sent, length - sent) && flushOutput() >= 0 ? 0 : -1;
}

bool CTcpClearChannel::EncipherIntoBacklog(const char* data, int length)
{
    // The ciphertext is written straight into the reserved room and becomes part of the stream
    // only with Commit, so a failed step adds nothing to the held total.
    char* target = length > 0 ? Backlog().Reserve(length) : nullptr;
    if (length > 0 && (!target || !Rc4(m_writeState.get(), reinterpret_cast<const unsigned char*>(data),
                                       reinterpret_cast<unsigned char*>(target), length))) {
        // A keystream that went out of step never sends another byte.
        m_streamBroken = true;
        Backlog().Clear();
        return false;
    }
    Backlog().Commit(length > 0 ? length : 0);
    return true;
}

int CTcpClearChannel::SendAll(const unsigned char* data, int length)
{
    int sent = 0;
    while (sent < length) {
        // One Send may take only a part, so the loop goes on from there; write compares the sum
        // with the piece to detect a failure.
        int count = Socket()->Send(reinterpret_cast<const char*>(data) + sent, length - sent);
        if (count <= 0)
            break;
        sent += count;
    }
    return sent;
}

int CTcpClearChannel::StartEncryption(const unsigned char* digest, int digestLength, const unsigned char* clientNonce,
                                      int clientNonceLength, const unsigned char* serverNonce, int serverNonceLength)
{
    // The cipher is off until everything below has succeeded, so a failed start leaves the link
    // plain and returns 0.
    m_encryptionOn = false;
    m_streamBroken = false;
    if (!digest || !clientNonce || !serverNonce || digestLength < 0 || clientNonceLength < 0 ||
        serverNonceLength < 0) {
        LogError("%s: Link encryption not started: invalid key material", GetPeerAddress().GetText());
        return 0;
    }
    EvpCipherPtr rc4 = FetchLegacyCipher("RC4");
    if (!rc4) {
        LogError("%s: Link encryption not started: the RC4 cipher is not available (OpenSSL legacy provider)",
                 GetPeerAddress().GetText());
        return 0;
    }
    if (!m_writeBuffer)
        m_writeBuffer.reset(new (std::nothrow) unsigned char[kWriteChunkSize]);
    const KeyPart client{clientNonce, clientNonceLength};
    const KeyPart password{digest, digestLength};
    const KeyPart server{serverNonce, serverNonceLength};
    // The nonces trade places between the directions, so differing nonces give differing keys. The
    // peer must derive its pair the other way round: its write key from the client nonce first,
    // its read key from the server nonce first.
    m_readState = DeriveRc4Key(rc4.get(), client, password, server);
    m_writeState = DeriveRc4Key(rc4.get(), server, password, client);
    if (!m_writeBuffer || !m_readState || !m_writeState) {
        LogError("%s: Link encryption not started: the RC4 keys could not be made", GetPeerAddress().GetText());
        // One usable direction is not enough, so both states are dropped together.
        m_readState.reset();
        m_writeState.reset();
        return 0;
    }
    m_encryptionOn = true;
    return 1;
}

int CTcpClearChannel::StopEncryption()
{
    // Only the flag changes. Ciphertext already in the backlog still leaves before anything that
    // writeAvailable or queueWrite takes next.
    m_encryptionOn = false;
    return 1;
}

EvpCipherCtxPtr CTcpClearChannel::DeriveRc4Key(const EVP_CIPHER* rc4, KeyPart first, KeyPart second, KeyPart third)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> sha1(EVP_MD_CTX_new());
    // The key is the start of the SHA-1 over the three parts in the given order. The chain stops
    // at the first failing call, and a digest shorter than the key counts as a failure.
    bool hashed = sha1 && EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(sha1.get(), first.data, static_cast<size_t>(first.length)) == 1 &&
                  EVP_DigestUpdate(sha1.get(), second.data, static_cast<size_t>(second.length)) == 1 &&
                  EVP_DigestUpdate(sha1.get(), third.data, static_cast<size_t>(third.length)) == 1 &&
                  EVP_DigestFinal_ex(sha1.get(), hash, &hashLength) == 1 && hashLength >= kRc4KeyLength;

    EvpCipherCtxPtr state(hashed ? EVP_CIPHER_CTX_new() : nullptr);
    // RC4's key length defaults to 16 bytes; it must be set before the key.
    bool keyed = state && EVP_EncryptInit_ex2(state.get(), rc4, nullptr, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_key_length(state.get(), kRc4KeyLength) == 1 &&
                 EVP_EncryptInit_ex2(state.get(), nullptr, hash, nullptr, nullptr) == 1;
    OPENSSL_cleanse(hash, sizeof hash);

    unsigned char scratch[kDroppedKeystream] = {};
    // Enciphering zeros moves the new state past its first kDroppedKeystream bytes. The peer must
    // skip the same number, or nothing after that deciphers.
    bool dropped = keyed && Rc4(state.get(), scratch, scratch, kDroppedKeystream);
    OPENSSL_cleanse(scratch, sizeof scratch);
    if (!dropped)
        state.reset();
    return state;
}

bool CTcpClearChannel::Rc4(EVP_CIPHER_CTX* state, const unsigned char* input, unsigned char* output, int length)
{
    int produced = 0;
    // RC4 combines the data with its keystream by exclusive or, so this one call serves both
    // directions and input and output may be the same buffer. A null state gives false.
    return state && EVP_EncryptUpdate(state, output, &produced, input, length) == 1 && produced == length;
}

void CTcpClearChannel::LogError(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The argument list can be walked only once, so exactly one of the two logs gets it; without
    // either the message is dropped.
    if (IChannelContext* context = GetContext())
        context->LogV(LOG_ERROR, format, arguments);
    else if (IApplicationLog* log = CurrentApplicationLog())
        log->LogV(LOG_ERROR, format, arguments);
    va_end(arguments);
}
