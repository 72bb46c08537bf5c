#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"
#include "proxy/channels/CryptoSetup.h"
#include "runtime/OpenSslOwners.h"

namespace tls_test {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

enum class FileForm { Pem, Der };

// A fresh P-256 key with a self-signed certificate for 127.0.0.1, made in
// the test and written where it asks.
class TestIdentity {
public:
    TestIdentity() : m_key(EVP_EC_gen("P-256")), m_certificate(X509_new())
    {
        X509* certificate = m_certificate.get();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate, name);
        X509_set_pubkey(certificate, m_key.get());
        X509_sign(certificate, m_key.get(), EVP_sha256());
    }

    bool WriteCertificate(const std::string& path, FileForm form) const
    {
        std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "wb"));
        if (!file)
            return false;
        return form == FileForm::Pem ? PEM_write_bio_X509(file.get(), m_certificate.get()) == 1
                                     : i2d_X509_bio(file.get(), m_certificate.get()) == 1;
    }

    // With a pass phrase the key is written as encrypted PEM.
    bool WriteKey(const std::string& path, FileForm form, const char* passPhrase = nullptr) const
    {
        std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "wb"));
        if (!file)
            return false;
        if (form == FileForm::Der)
            return i2d_PrivateKey_bio(file.get(), m_key.get()) == 1;
        const EVP_CIPHER* cipher = passPhrase ? EVP_aes_256_cbc() : nullptr;
        return PEM_write_bio_PrivateKey(file.get(), m_key.get(), cipher, nullptr, 0, nullptr,
                                        const_cast<char*>(passPhrase)) == 1;
    }

private:
    std::unique_ptr<EVP_PKEY, EvpPkeyFree> m_key;
    std::unique_ptr<X509, X509Free> m_certificate;
};

// Runs a test inside a fresh folder (the seed file "random.sav" lives in the
// current directory) with the recording log as the running application's
// log; the cryptographic set-up is released at the end.
class CryptoScope {
public:
    CryptoScope() : m_log(LOG_VERBOSE)
    {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            m_previousDirectory = cwd;
        if (m_dir.Made() && chdir(m_dir.Root().c_str()) == 0)
            m_entered = true;
        m_previousLog = CurrentApplicationLog();
        SetCurrentApplicationLog(&m_log);
    }
    ~CryptoScope()
    {
        CleanupSsl(&m_log);
        SetCurrentApplicationLog(m_previousLog);
        if (!m_previousDirectory.empty() && chdir(m_previousDirectory.c_str()) != 0)
            m_entered = false;
    }
    CryptoScope(const CryptoScope&) = delete;
    CryptoScope& operator=(const CryptoScope&) = delete;

    bool Entered() const { return m_entered; }
    const test_support::TempDir& Dir() const { return m_dir; }
    test_support::RecordingLog& Log() { return m_log; }
    std::string Path(const std::string& name) const { return m_dir.Path(name); }

private:
    test_support::TempDir m_dir;
    test_support::RecordingLog m_log;
    IApplicationLog* m_previousLog = nullptr;
    std::string m_previousDirectory;
    bool m_entered = false;
};

// Bounds every blocking call of a test's peer on the socket.
inline void SetSocketTimeouts(int fd, int seconds)
{
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

inline bool WaitReadable(int fd, int milliseconds)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1;
}

// A test's peer running in its own thread. Declared after everything the
// body uses, it is joined before those go away, also when an assertion
// returns early (every blocking call of the peer is bounded).
class PeerThread {
public:
    template <typename Body>
    explicit PeerThread(Body body) : m_thread(body)
    {
    }
    ~PeerThread() { Join(); }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

// The client end of a test connection: OpenSSL's own client over a socket,
// with no certificate check (the test's certificate is self-signed).
class TlsClient {
public:
    explicit TlsClient(int fd, int maxVersion = 0) : m_context(SSL_CTX_new(TLS_client_method()))
    {
        SetSocketTimeouts(fd, 10);
        if (maxVersion)
            SSL_CTX_set_max_proto_version(m_context.get(), maxVersion);
        m_ssl.reset(SSL_new(m_context.get()));
        SSL_set_fd(m_ssl.get(), fd);
    }

    bool Connect() { return SSL_connect(m_ssl.get()) == 1; }
    bool Write(const std::string& data)
    {
        return SSL_write(m_ssl.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    }
    // Reads until `count` bytes came or the connection ends or fails.
    std::string Read(size_t count)
    {
        std::string data;
        char buffer[16384];
        while (data.size() < count) {
            int got = SSL_read(m_ssl.get(), buffer, static_cast<int>(std::min(sizeof buffer, count - data.size())));
            if (got <= 0)
                break;
            data.append(buffer, static_cast<size_t>(got));
        }
        return data;
    }
    // SSL_get_error of a read that finds no more data (a close_notify gives
    // SSL_ERROR_ZERO_RETURN).
    int ReadEndError()
    {
        char byte;
        int got = SSL_read(m_ssl.get(), &byte, 1);
        return got > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), got);
    }
    SSL* Get() { return m_ssl.get(); }

private:
    std::unique_ptr<SSL_CTX, SslCtxFree> m_context;
    std::unique_ptr<SSL, SslFree> m_ssl;
};

}  // namespace tls_test
