/*
 * Turns the key text held in the session into a parsed key, hands out copies of it and clears
 * everything at the end. load_user_key parses only while user_key is null and there is text;
 * success stores the key, drops the text and fills identity slot 0, so later calls just copy.
 * After a failure the text stays, so the next call parses and prompts again. Once release_user_key
 * has run, a load returns null.
 */
#include "ssh/keys/SshUserKey.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "ssh/SshAlloc.h"
#include "ssh/keys/SshKey.h"
#include "ssh/keys/SshKeyLoad.h"
#include "ssh/SshLog.h"
#include "ssh/SshPrompt.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"

namespace {

constexpr char kIdentityName[] = "user supplied";

KeyRecord* ParseKeyText(SSHVars* ctx, const char* passphrase)
{
    return key_load_user_private(ctx, ctx->user_key_text, ctx->user_key_length, passphrase, nullptr);
}

void WipeKeyText(SSHVars* ctx)
{
    if (ctx->user_key_text == nullptr)
        return;
    // The cleansing must come before the free and before the length is reset, since
    // user_key_length tells how much to wipe.
    OPENSSL_cleanse(ctx->user_key_text, ctx->user_key_length);
    xfree(ctx, ctx->user_key_text);
    ctx->user_key_text = nullptr;
    ctx->user_key_length = 0;
}

KeyRecord* OpenKeyText(SSHVars* ctx)
{
    KeyOwner key(ctx, ParseKeyText(ctx, ctx->password));
    if (key.get() == nullptr) {
        char prompt[160];
        snprintf(prompt, sizeof prompt, "%s's private key password: ", get_client_username(ctx));
        // Wiped and freed also when a fatal error unwinds through the loader.
        char* typed = prompt_client_secret(ctx, prompt);
        ScopedTrackedBlock phrase(ctx, typed, strlen(typed));
        key.reset(ParseKeyText(ctx, typed));
    }
    return key.release();
}

}  // namespace

KeyRecord* load_user_key(SSHVars* ctx)
{
    if (ctx->user_key == nullptr && ctx->user_key_text != nullptr && ctx->user_key_length != 0) {
        KeyRecord* key = OpenKeyText(ctx);
        if (key == nullptr) {
            error(ctx, SSH_ERR_AUTH, "The user-provided key is not valid, or cannot be opened using the provided password.");
            return nullptr;
        }
        ctx->user_key = key;
        WipeKeyText(ctx);
        SSHOptions& options = ctx->options;
        key_discard(ctx, options.identity_keys[0]);
        options.identity_keys[0] = key_copy(ctx, key, 1);
        options.identity_files[0] = xstrdup(ctx, kIdentityName);
        options.num_identity_files = 1;
    }
    if (ctx->user_key == nullptr)
        return nullptr;
    return key_copy(ctx, ctx->user_key, 1);
}

void release_user_key(SSHVars* ctx)
{
    WipeKeyText(ctx);
    SSHOptions& options = ctx->options;
    for (KeyRecord*& identity : options.identity_keys) {
        // Should a slot hold user_key itself, it is skipped here, so that the discard after the
        // loop does not free the same key twice.
        if (identity != ctx->user_key)
            key_discard(ctx, identity);
        identity = nullptr;
    }
    options.num_identity_files = 0;
    key_discard(ctx, ctx->user_key);
    ctx->user_key = nullptr;
}
