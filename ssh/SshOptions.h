#pragma once
#include <cstdint>

struct KeyRecord;

// Protocol mask bits of the options.
constexpr int SSH_PROTO_1 = 1;
constexpr int SSH_PROTO_1_PREFERRED = 2;
constexpr int SSH_PROTO_2 = 4;

constexpr int kSshMaxIdentityFiles = 100;

// The client settings a session reads. -1 (0 for the protocol mask) stands
// for "unset" until options_fill_defaults.
struct SSHOptions {
    int32_t rhosts_rsa_authentication;
    int32_t rsa_authentication;
    int32_t pubkey_authentication;
    int32_t challenge_response_authentication;
    int32_t password_authentication;
    int32_t kbd_interactive_authentication;
    char* kbd_interactive_devices;
    int32_t batch_mode;
    int32_t compression;
    int32_t compression_level;
    int32_t log_level;
    int32_t number_of_password_prompts;
    int32_t cipher;
    char* ciphers;
    char* macs;
    char* hostkeyalgorithms;
    int32_t protocol;
    char* preferred_authentications;
    int32_t num_identity_files;
    char* identity_files[kSshMaxIdentityFiles];
    KeyRecord* identity_keys[kSshMaxIdentityFiles];
    int64_t rekey_limit;
};

void options_init(SSHOptions* options);
void options_fill_defaults(SSHOptions* options);
