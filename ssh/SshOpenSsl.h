#pragma once
#include <cstddef>
#include <memory>

#include <openssl/params.h>

#include "runtime/OpenSslOwners.h"

// Parameter arrays may carry private numbers: every value is wiped first.
struct ParamClearFree {
    void operator()(OSSL_PARAM* params) const;
};
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamClearFree>;

// The text of the oldest OpenSSL error of this thread, written into text;
// the thread's error queue is empty afterwards, so that no older failure is
// blamed for a later one.
const char* ssh_openssl_error(char* text, size_t size);
