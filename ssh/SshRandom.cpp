/*
 * Hands out random 32-bit words from the session's pool, taken from the highest index down to 0;
 * random_count is the number of unused words left, and a call that finds none refills the pool
 * first.
 */
#include "ssh/SshRandom.h"

#include <openssl/rand.h>

#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

namespace {

constexpr int kSeedRounds = 100;

}  // namespace

uint32_t ssh_random32(SSHVars* vars)
{
    for (int round = 0; round < kSeedRounds && RAND_status() != 1; ++round)
        RAND_poll();
    if (vars->random_count <= 0) {
        RAND_poll();
        if (RAND_bytes(reinterpret_cast<unsigned char*>(vars->random_pool), sizeof vars->random_pool) != 1)
            fatal(vars, SSH_ERR_CRYPTO, "ssh_random32: RAND_bytes failed");
        vars->random_count = kSshRandomPoolWords;
    }
    return vars->random_pool[--vars->random_count];
}

void ssh_random_stir(SSHVars* vars)
{
    (void)vars;
    RAND_poll();
}
