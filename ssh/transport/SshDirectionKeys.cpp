/*
 * Manages the key records of the two directions on their way from the key exchange to the packet
 * layer. kex_put_keys hands a record to the session, and kex_take_keys hands it on and empties the
 * slot, so a record has one owner at a time.
 */
#include "ssh/transport/SshDirectionKeys.h"

#include <openssl/crypto.h>

#include "ssh/SshAlloc.h"
#include "ssh/SshVars.h"

namespace {

// Overwrites a key before its block goes back to the heap.
void FreeWiped(SSHVars* ctx, uint8_t* bytes, uint32_t length)
{
    if (bytes == nullptr)
        return;
    // The length comes from the record, so key_len and block_size must match the blocks they
    // describe.
    OPENSSL_cleanse(bytes, length);
    xfree(ctx, bytes);
}

bool ValidDirection(int mode)
{
    return mode == SSH_KEYS_RECEIVE || mode == SSH_KEYS_SEND;
}

}  // namespace

DirectionKeys* direction_keys_new(SSHVars* ctx)
{
    return static_cast<DirectionKeys*>(xcalloc(ctx, 1, sizeof(DirectionKeys)));
}

void direction_keys_free(SSHVars* ctx, DirectionKeys* keys)
{
    if (keys == nullptr)
        return;
    FreeWiped(ctx, keys->enc.key, keys->enc.key_len);
    FreeWiped(ctx, keys->enc.iv, keys->enc.block_size);
    xfree(ctx, keys->enc.name);
    mac_clear(&keys->mac);
    FreeWiped(ctx, keys->mac.key, keys->mac.key_len);
    xfree(ctx, keys->mac.name);
    xfree(ctx, keys->comp.name);
    // The lengths and pointers in the record are needed above, so it is wiped last.
    OPENSSL_cleanse(keys, sizeof *keys);
    xfree(ctx, keys);
}

void kex_put_keys(SSHVars* ctx, int mode, DirectionKeys* keys)
{
    if (!ValidDirection(mode)) {
        // The caller has given the record away even when the direction is unknown, so it is freed
        // here.
        direction_keys_free(ctx, keys);
        return;
    }
    DirectionKeys*& slot = ctx->newkeys.current[mode];
    direction_keys_free(ctx, slot);
    slot = keys;
}

DirectionKeys* kex_take_keys(SSHVars* ctx, int mode)
{
    if (!ValidDirection(mode))
        return nullptr;
    DirectionKeys* keys = ctx->newkeys.current[mode];
    ctx->newkeys.current[mode] = nullptr;
    return keys;
}

void kex_clear_keys(SSHVars* ctx)
{
    for (DirectionKeys*& slot : ctx->newkeys.current) {
        direction_keys_free(ctx, slot);
        slot = nullptr;
    }
}
