// Load client for the relay benchmarks and the soak test. It opens sessions
// through a relay (speaking HSP when --hsp names a host service, otherwise
// talking directly as to a plain TCP relay or the host itself), over plain
// TCP, TLS (--tls) or the HSP link cipher (--password), drives bench/echohost,
// and prints one "name value" line per figure.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <sys/resource.h>

#include "Options.h"
#include "Scenarios.h"
#include "TlsContext.h"

namespace {

struct Scenario {
    std::string_view name;
    int (*run)(const loadclient::Options&, SSL_CTX*);
};

constexpr Scenario kScenarios[] = {
    {"latency", loadclient::Latency},
    {"bulk", loadclient::Bulk},
    {"setup", loadclient::Setup},
    {"memory", loadclient::Memory},
    {"resume", loadclient::Resume},
    {"soak", loadclient::Soak},
    {"silentresume", loadclient::SilentResume},
    {"crowd", loadclient::CrowdTest},
    {"afterload", loadclient::AfterLoad},
};

}  // namespace

int main(int argc, char** argv)
{
    loadclient::Options o;
    if (!loadclient::ParseOptions(argc, argv, o)) {
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    loadclient::TlsContextPtr tls(o.tls ? loadclient::MakeTlsContext() : nullptr, SSL_CTX_free);
    if (o.tls && !tls) {
        std::fprintf(stderr, "loadclient: no TLS context\n");
        return 1;
    }
    for (const Scenario& scenario : kScenarios) {
        if (o.test == scenario.name) {
            return scenario.run(o, tls.get());
        }
    }
    std::fprintf(stderr, "loadclient: unknown test %s\n", o.test.c_str());
    return 2;
}
