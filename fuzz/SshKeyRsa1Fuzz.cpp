// libFuzzer target: protocol 1 private key files as a client hands them
// over. The first byte picks the pass phrase, the rest is the file. A file
// is either a protocol 1 key or refused; a short or broken one may end the
// session with its code, never with a crash, a read past the text or a leak.
#include <cstddef>
#include <cstdint>

#include "SshKeyFuzzSession.h"
#include "ssh/keys/SshKeyLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    ssh_key_fuzz::Session session;
    KeyRecord* key = nullptr;
    char* comment = nullptr;
    bool completed = ssh_run_guarded([&] {
        key = key_load_private_rsa1(session.get(), data + 1, static_cast<uint32_t>(size - 1),
                                    ssh_key_fuzz::PassphraseOf(data[0]), &comment);
    });
    ssh_key_fuzz::CheckOutcome(session, completed, key, comment, {KEY_RSA1},
                               {SSH_ERR_AUTH, SSH_ERR_SETTING, SSH_ERR_PROTOCOL, SSH_ERR_BUFFER, SSH_ERR_CRYPTO});
    return 0;
}
