#pragma once
#include <memory>

#include "proxy/channels/CryptoLibrary.h"
#include "proxy/channels/TcpChannel.h"

// The plain channel: bytes pass as they are until the client-link cipher is
// started, then each direction runs through its own RC4 stream keyed from
// the nonces that client and proxy exchanged in the host-selection protocol
// and the proxy service's password digest. Once on, the cipher stays on for
// the channel's life in normal use.
class CTcpClearChannel : public CTcpChannel {
public:
    // Bytes enciphered and sent per step of a write.
    static constexpr int kWriteChunkSize = 16384;
    // Keystream bytes thrown away after keying each direction.
    static constexpr int kDroppedKeystream = 256;
    // Bytes of the SHA-1 digest that key RC4.
    static constexpr int kRc4KeyLength = 8;

    // A new channel over the socket, which it then owns; null leaves the socket with the caller.
    static CTcpClearChannel* Create(IChannelContext* context, CTcpSocket* socket);
    ~CTcpClearChannel() override;

    int WaitReadable(int ms) override;
    int processBytes(char* buffer, int length, int capacity, bool& endOfFile) override;
    int read(char* buffer, int size, bool& endOfFile) override;
    // With the cipher on, the bytes are enciphered into the channel's own
    // buffer and sent whole, so each byte is enciphered exactly once and the
    // caller's buffer keeps its plaintext (a failed write can be retried on
    // another link). Returns the length when everything was sent, else -1;
    // after a failure the stream is out of step and every later write fails.
    // Without the cipher: one send, whose count is the result.
    int write(const char* data, int length) override;
    // Without the cipher the bytes are sent as they are: part of a write may go now.
    bool SendsPartially() const override { return !m_encryptionOn; }
    // Without the cipher the caller keeps what the socket did not take; with
    // it, every byte taken is enciphered once into the held output.
    int writeAvailable(const char* data, int length) override;
    int queueWrite(const char* data, int length) override;
    // Keys the read stream over (client nonce, digest, server nonce) and the
    // write stream over (server nonce, digest, client nonce). 0, logged, when
    // RC4 is not available or a key cannot be made; the cipher is then off.
    int StartEncryption(const unsigned char* digest, int digestLength, const unsigned char* clientNonce,
                        int clientNonceLength, const unsigned char* serverNonce, int serverNonceLength) override;
    int StopEncryption() override;
    int IsEncrypted() override { return m_encryptionOn ? 1 : 0; }

private:
    CTcpClearChannel(IChannelContext* context, CTcpSocket* socket);

    // One of the three byte strings that a key is hashed from.
    struct KeyPart {
        const unsigned char* data;
        int length;
    };
    // A keyed RC4 state with its first keystream bytes thrown away, or null.
    static EvpCipherCtxPtr DeriveRc4Key(const EVP_CIPHER* rc4, KeyPart first, KeyPart second, KeyPart third);
    // Runs length bytes through the state from input to output (which may be the same).
    static bool Rc4(EVP_CIPHER_CTX* state, const unsigned char* input, unsigned char* output, int length);
    void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int SendAll(const unsigned char* data, int length);
    // Enciphers the bytes into the held output; false when the stream broke.
    bool EncipherIntoBacklog(const char* data, int length);

    bool m_encryptionOn = false;
    bool m_streamBroken = false;
    EvpCipherCtxPtr m_writeState;
    EvpCipherCtxPtr m_readState;
    std::unique_ptr<unsigned char[]> m_writeBuffer;
};
