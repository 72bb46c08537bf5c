// Runs the administration web server on its own, for end-to-end tests with
// real browsers and HTTP clients: a fake application over a temporary root
// (home directory "home", pages from "html" beside it), an account, and
// optionally TLS and address filters. Prints "READY <port>" once the server
// listens and stops when standard input ends.
//
//   web_harness --root DIR --addr 127.0.0.1:PORT --pass USER:PASSWORD
//               [--tls CERT KEY] [--filter CIDR]... [--pool N] [--archive]
//               [--loglevel N]
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "proxy/channels/CryptoSetup.h"
#include "tests/web/WebServerTestSupport.h"

namespace {

// The defaults stand for options not given: an empty certificate means no TLS, and a pool of 0
// leaves the server's own setting untouched.
struct Options {
    std::string root;
    std::string address;
    std::string pass;
    std::string certificate;
    std::string key;
    std::vector<std::string> filters;
    int pool = 0;
    bool archive = false;
    int logLevel = LOG_VERBOSE;
};

// Each value is fetched with ++i only after a check that it exists, so an option at the end of the
// line without its value falls through to the final else and fails. A repeated option overwrites
// the earlier value, except --filter, which collects them.
bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool more = i + 1 < argc;
        if (option == "--root" && more)
            options.root = argv[++i];
        else if (option == "--addr" && more)
            options.address = argv[++i];
        else if (option == "--pass" && more)
            options.pass = argv[++i];
        else if (option == "--tls" && i + 2 < argc) {
            options.certificate = argv[++i];
            options.key = argv[++i];
        } else if (option == "--filter" && more)
            options.filters.push_back(argv[++i]);
        else if (option == "--pool" && more)
            options.pool = atoi(argv[++i]);
        else if (option == "--archive")
            options.archive = true;
        else if (option == "--loglevel" && more)
            options.logLevel = atoi(argv[++i]);
        else
            return false;
    }
    // Root, address and account have no usable default, so all three must be given.
    return !options.root.empty() && !options.address.empty() && !options.pass.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        fprintf(stderr, "usage: web_harness --root DIR --addr HOST:PORT --pass USER:PASSWORD [--tls CERT KEY] "
                        "[--filter CIDR]... [--pool N] [--archive] [--loglevel N]\n");
        return 2;
    }
    InitHttpTables();
    web_test::ServerApplication app(options.root, options.logLevel);
    // Log lines are copied to standard error, which keeps standard output free for the ready
    // message.
    app.Log().SetObserver([](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); });
    SetCurrentApplicationLog(app.GetWebLog());
    bool tls = !options.certificate.empty();
    // Called with or without TLS; null paths stand for a run without a certificate.
    if (!InitSsl(app.GetWebLog(), tls ? options.certificate.c_str() : nullptr, tls ? options.key.c_str() : nullptr)) {
        fprintf(stderr, "web_harness: TLS set-up failed\n");
        return 1;
    }
    CPropertyStore& properties = app.Properties();
    properties.SetString("Web.addr", options.address.c_str());
    // The account is passed with its length, without the terminating zero.
    properties.SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(options.pass.data()),
                            static_cast<unsigned>(options.pass.size()));
    properties.SetString("AntiPatterns", options.archive ? "" : "F");
    properties.SetInt("Web.ssl", tls ? 1 : 0);
    if (options.pool > 0)
        properties.SetInt("Web.requestpool", options.pool);
    int status = 0;
    {
        // The inner block makes the services' destructor run before CleanupSsl and before the
        // current log is cleared, while the application they point to still exists.
        CWebServices services(&app);
        if (!services.Start()) {
            fprintf(stderr, "web_harness: the web server did not start\n");
            status = 1;
        } else {
            // Filters go in after the start but before the ready message, so a client that waits
            // for the message meets them already added.
            for (const std::string& filter : options.filters)
                services.AddAccessFilter(filter.c_str());
            // Polls the log for the listener's start line, at most 200 times 25 ms, about 5 s.
            for (int i = 0; i < 200 && app.Log().LinesStartingWith("HTTP service started for").empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            printf("READY\n");
            // Standard output to a pipe is buffered in full, so without the flush the waiting
            // parent would not see the line.
            fflush(stdout);
            char byte;
            // Blocks until the parent closes its end; the bytes themselves are ignored, and a read
            // error ends the wait too.
            while (read(0, &byte, 1) > 0) {
            }
        }
    }
    CleanupSsl(app.GetWebLog());
    SetCurrentApplicationLog(nullptr);
    return status;
}
