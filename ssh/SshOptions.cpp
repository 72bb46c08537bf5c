#include "ssh/SshOptions.h"

#include <cstring>

void options_init(SSHOptions* options)
{
    // Nothing reads an unset list or identity, so the block starts at zero.
    memset(options, 0, sizeof *options);
    options->rhosts_rsa_authentication = -1;
    options->rsa_authentication = -1;
    options->pubkey_authentication = -1;
    options->challenge_response_authentication = -1;
    options->password_authentication = -1;
    options->kbd_interactive_authentication = -1;
    options->batch_mode = -1;
    options->compression = -1;
    options->compression_level = -1;
    options->log_level = -1;
    options->number_of_password_prompts = -1;
    options->cipher = -1;
    options->protocol = 0;
    options->num_identity_files = 0;
    options->rekey_limit = -1;
}

namespace {

template <class T>
void Default(T& value, T fallback)
{
    if (value == -1)
        value = fallback;
}

}  // namespace

void options_fill_defaults(SSHOptions* options)
{
    Default(options->rhosts_rsa_authentication, 0);
    Default(options->rsa_authentication, 1);
    Default(options->pubkey_authentication, 1);
    Default(options->challenge_response_authentication, 1);
    Default(options->password_authentication, 1);
    Default(options->kbd_interactive_authentication, 1);
    Default(options->batch_mode, 0);
    Default(options->compression, 0);
    Default(options->compression_level, 6);
    Default(options->log_level, 3);
    Default(options->number_of_password_prompts, 3);
    if (options->protocol == 0)
        options->protocol = SSH_PROTO_1 | SSH_PROTO_2;
    Default<int64_t>(options->rekey_limit, 0);
}
