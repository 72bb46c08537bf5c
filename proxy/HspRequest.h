#pragma once
#include <cstddef>
#include <openssl/crypto.h>

#include "proxy/HspChecksum.h"
#include "proxy/HspErrorStatus.h"
#include "runtime/WipedBuffer.h"

class CHostService;

// The host-selection request of a session, as parsed from its fields, with
// the data of the reply (server nonce and check). One per session, owned by
// it and handed to the older session when a client comes back. It holds
// credentials, so it cannot be copied and is wiped when reset or destroyed.
struct HspRequest {
    static constexpr int kReconnectCapacity = 1024;
    static constexpr int kSessionIdLength = 33;
    static constexpr int kHostLength = 63;
    static constexpr int kNonceCapacity = 16;
    static constexpr int kCheckCapacity = 20;
    static constexpr int kTermTypeLength = 31;
    static constexpr int kSshCredentialCapacity = 128;

    HspErrorStatus errorStatus = HSP_OK;
    // "disconnecthost": 1 closes the host when the client aborts, 2 when it
    // closes in order, 3 in both cases and refuses re-attachment.
    int hostReleaseCode = 0;
    int coldstart = 0;
    int reconnectLength = 0;
    unsigned char reconnect[kReconnectCapacity] = {};
    int sessionIdMode = 0;
    char sessionId[kSessionIdLength + 1] = {};
    char host[kHostLength + 1] = {};
    int hspVersion = 1;
    int encryption = 0;
    unsigned char clientNonce[kNonceCapacity] = {};
    unsigned char serverNonce[kNonceCapacity] = {};
    int nonceLength = 0;
    unsigned char clientCheck[kCheckCapacity] = {};
    unsigned char serverCheck[kCheckCapacity] = {};
    int checkLength = 0;
    char termType[kTermTypeLength + 1] = {};
    int termColumns = 0;
    int termRows = 0;
    // The credentials as decoded (and deciphered) bytes with their byte
    // counts; the zero fill behind them lets readers take them as texts.
    unsigned char sshUserName[kSshCredentialCapacity] = {};
    int sshUserNameLength = 0;
    unsigned char sshPassword[kSshCredentialCapacity] = {};
    int sshPasswordLength = 0;
    CWipedBuffer sshKey;
    int sshKeyLength = 0;
    CHostService* hostService = nullptr;
    // The flavour of the frame the request came in; its reply uses the same.
    HspFlavour flavour = HspFlavour::Md5;

    HspRequest() = default;
    ~HspRequest() { Wipe(); }
    HspRequest(const HspRequest&) = delete;
    HspRequest& operator=(const HspRequest&) = delete;

    // Back to the state of a new record, wiping what it held.
    void Reset()
    {
        Wipe();
        errorStatus = HSP_OK;
        hostReleaseCode = 0;
        coldstart = 0;
        sessionIdMode = 0;
        hspVersion = 1;
        encryption = 0;
        termColumns = 0;
        termRows = 0;
        hostService = nullptr;
        flavour = HspFlavour::Md5;
    }

    bool HasSessionId() const { return sessionId[0] != '\0'; }

private:
    void Wipe()
    {
        sshKey.Release();
        sshKeyLength = 0;
        OPENSSL_cleanse(reconnect, sizeof reconnect);
        reconnectLength = 0;
        OPENSSL_cleanse(sessionId, sizeof sessionId);
        OPENSSL_cleanse(host, sizeof host);
        OPENSSL_cleanse(clientNonce, sizeof clientNonce);
        OPENSSL_cleanse(serverNonce, sizeof serverNonce);
        nonceLength = 0;
        OPENSSL_cleanse(clientCheck, sizeof clientCheck);
        OPENSSL_cleanse(serverCheck, sizeof serverCheck);
        checkLength = 0;
        OPENSSL_cleanse(termType, sizeof termType);
        OPENSSL_cleanse(sshUserName, sizeof sshUserName);
        sshUserNameLength = 0;
        OPENSSL_cleanse(sshPassword, sizeof sshPassword);
        sshPasswordLength = 0;
    }
};
