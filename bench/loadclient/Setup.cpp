/*
 * Opens the sessions, times each from its start until it is ready, and prints the rate, the
 * failures and the percentiles.
 */
#include <cstdio>
#include <openssl/ssl.h>
#include <vector>

#include "Client.h"
#include "Percentiles.h"
#include "Scenarios.h"

namespace loadclient {

int Setup(const Options& o, SSL_CTX* tls)
{
    Client client(o, tls);
    uint64_t start = NowNs();
    bool ok = client.Open(o.sessions, "e", true, 120);
    double elapsed = Seconds(NowNs() - start);
    std::vector<uint64_t> samples;
    const Session* sample = nullptr;
    for (Session& s : client.Sessions()) {
        // Only ready sessions count: 90 ready out of 100 after 3 s give 30 per second. The first
        // of them supplies the TLS figures.
        if (s.state == State::Ready) {
            samples.push_back(s.readyNs - s.startNs);
            sample = sample ? sample : &s;
        }
    }
    std::printf("sessions %d\nsetup_failures %llu\nsetup_per_s %.0f\n", o.sessions,
                static_cast<unsigned long long>(client.Failures()), static_cast<double>(samples.size()) / elapsed);
    if (sample && sample->ssl) {
        std::printf("tls_protocol %s\ntls_cipher %s\n", SSL_get_version(sample->ssl), SSL_get_cipher_name(sample->ssl));
    }
    PrintPercentiles("setup", samples);
    return ok ? 0 : 1;
}

}  // namespace loadclient
