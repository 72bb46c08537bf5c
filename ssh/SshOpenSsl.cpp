#include "ssh/SshOpenSsl.h"

#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/err.h>

const char* ssh_openssl_error(char* text, size_t size)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        snprintf(text, size, "unknown error");
    else
        ERR_error_string_n(code, text, size);
    return text;
}

void ParamClearFree::operator()(OSSL_PARAM* params) const
{
    if (params == nullptr)
        return;
    for (OSSL_PARAM* param = params; param->key != nullptr; ++param) {
        if (param->data != nullptr)
            OPENSSL_cleanse(param->data, param->data_size);
    }
    OSSL_PARAM_free(params);
}
