#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/types.h>
#include <string>

#include "Rc4.h"

namespace loadclient {

enum class State { Connecting, Handshake, Reply, Probe, Ready, Failed };

// One connection of the load client and what the tests keep about it.
struct Session {
    int fd = -1;
    State state = State::Connecting;
    SSL* ssl = nullptr;
    // The link cipher's two streams once the relay has agreed to it, and the
    // client nonce of the request that asked for it.
    std::unique_ptr<Rc4> sendCipher;
    std::unique_ptr<Rc4> receiveCipher;
    std::string nonce;
    std::string in;
    std::string sessionId;
    uint64_t startNs = 0;
    uint64_t readyNs = 0;
    uint64_t sentNs = 0;
    uint64_t dueNs = 0;
    uint64_t doneNs = 0;
    bool pending = false;
    uint64_t received = 0;
    // When the HSP reply and the first byte behind it arrived.
    uint64_t replyNs = 0;
    uint64_t firstByteNs = 0;
    // Soak bookkeeping: the next number expected on a line stream (lines of
    // lineWidth bytes, or bare numbers with 0), or the echo text still owed.
    bool lines = false;
    size_t lineWidth = 0;
    // A replay may begin past the last line seen (what it lacks is counted
    // as lost) only when this is set.
    bool gapAllowed = false;
    uint64_t linesLost = 0;
    bool sawFirstLine = false;
    uint64_t nextNumber = 0;
    std::string owed;
    uint64_t echoCounter = 0;
};

}  // namespace loadclient
