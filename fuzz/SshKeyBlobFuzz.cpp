// libFuzzer target: a host's public key blob and signature, as the key
// exchange reads them. The input is a flags byte (the compatibility flags
// for MD5 RSA and bare DSA signatures), a 2-byte blob length, the blob and
// the signature over fixed data. A blob decodes to a key whose blob decodes
// to an equal key again, or is refused; a signature verifies, fails or is
// refused; a short one may end the session with its code; nothing crashes,
// reads past its bytes or leaks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "SshKeyFuzzSession.h"
#include "ssh/SshCompat.h"
#include "ssh/keys/SshKeySign.h"

namespace {

const uint8_t kSignedData[] = "exchange hash of a fuzzed host";

// The key's own blob decodes to an equal key.
void CheckReencoding(SSHVars* ctx, const KeyRecord* key)
{
    uint8_t* blob = nullptr;
    uint32_t length = 0;
    FUZZ_CHECK(key_to_blob(ctx, key, &blob, &length) != 0);
    KeyRecord* again = key_from_blob(ctx, blob, length);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(key_equal(ctx, key, again) == 1);
    key_free(ctx, again);
    xfree(ctx, blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    size_t blobLength = static_cast<size_t>(data[1]) << 8 | data[2];
    if (size - 3 < blobLength)
        return 0;
    std::vector<uint8_t> blob(data + 3, data + 3 + blobLength);
    std::vector<uint8_t> signature(data + 3 + blobLength, data + size);

    ssh_key_fuzz::Session session;
    SSHVars* ctx = session.get();
    ctx->compat_flags = ((data[0] & 1) != 0 ? SSH_BUG_RSA_MD5 : 0) | ((data[0] & 2) != 0 ? SSH_BUG_DSS_RAWSIG : 0);
    KeyRecord* key = nullptr;
    bool decoded = ssh_run_guarded([&] { key = key_from_blob(ctx, blob.data(), static_cast<uint32_t>(blob.size())); });
    if (!decoded) {
        FUZZ_CHECK(ctx->state == SSH_ERR_BUFFER);
        FUZZ_CHECK(session.TrackedSinceStart() == 0);
        return 0;
    }
    if (key == nullptr) {
        FUZZ_CHECK(ctx->state == SSH_ERR_BUFFER || ctx->state == SSH_ERR_CRYPTO);
        FUZZ_CHECK(session.TrackedSinceStart() == 0);
        return 0;
    }
    FUZZ_CHECK(key->type == KEY_RSA || key->type == KEY_DSA || key->type == KEY_UNSPEC);
    if (key->type != KEY_UNSPEC && ctx->state == 0)
        CheckReencoding(ctx, key);

    int result = 2;
    bool verified = ssh_run_guarded([&] {
        result = key_verify(ctx, key, signature.data(), static_cast<uint32_t>(signature.size()), kSignedData,
                            sizeof kSignedData);
    });
    if (verified) {
        FUZZ_CHECK(result == 1 || result == 0 || result == -1);
    } else {
        FUZZ_CHECK(ctx->state == SSH_ERR_BUFFER || ctx->state == SSH_ERR_CRYPTO || ctx->state == SSH_ERR_MEMORY);
    }
    key_free(ctx, key);
    FUZZ_CHECK(session.TrackedSinceStart() == 0);
    return 0;
}
