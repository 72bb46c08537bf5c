#pragma once
// A test host without the private OpenSSL library context, as when the
// legacy provider cannot be loaded.
#include "SshTestSession.h"

namespace ssh_test {

class NoLibraryHost : public RecordingHost {
public:
    OSSL_LIB_CTX* CryptoLibrary() const override { return nullptr; }
};

}  // namespace ssh_test
