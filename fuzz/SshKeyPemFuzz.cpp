// libFuzzer target: PEM private keys as a client hands them over. The first
// byte picks the key type asked for and the pass phrase, the rest is the
// text, which goes through OpenSSL's PEM reader: a key of the type asked
// for, or nothing, and the session goes on.
#include <cstddef>
#include <cstdint>

#include "SshKeyFuzzSession.h"
#include "ssh/keys/SshKeyLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const int kTypes[] = {KEY_RSA, KEY_DSA, KEY_UNSPEC};
    int type = kTypes[data[0] % 3];
    ssh_key_fuzz::Session session;
    KeyRecord* key = nullptr;
    char* comment = nullptr;
    bool completed = ssh_run_guarded([&] {
        key = key_load_private_pem(session.get(), data + 1, static_cast<uint32_t>(size - 1), type,
                                   ssh_key_fuzz::PassphraseOf(data[0] / 3), &comment);
    });
    FUZZ_CHECK(key == nullptr || type == KEY_UNSPEC || key->type == type);
    ssh_key_fuzz::CheckOutcome(session, completed, key, comment, {KEY_RSA, KEY_DSA}, {});
    return 0;
}
