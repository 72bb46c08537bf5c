/*
 * Turns the command line into an Options object in two stages. The loop stores each value as it
 * reads it, pulling many numbers into a usable range without complaint; the checks after it reject
 * combinations that cannot work. A failure can come after some fields were already changed, so the
 * object is only meaningful when the result is true.
 */
#include "Options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace loadclient {

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option at the very end gets an empty value, which the number parsers read as 0: a
        // trailing --sessions ends up as 1 session.
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        // Flags take no value, so they must be handled before the index moves on; otherwise they
        // would swallow the next argument.
        if (a == "--keep-host") { o.keepHost = true; continue; }
        if (a == "--resume") { o.resume = true; continue; }
        if (a == "--tls") { o.tls = true; continue; }
        ++i;
        // Text that is no number also parses as 0 and then meets the lower bound, if the option
        // has one. Sources stay within 1 to 254 because they become the last part of a 127.0.0.x
        // address, and the rate is at least 64, one line of a rate stream per second.
        if (a == "--test") o.test = v;
        else if (a == "--port") o.port = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--hsp") o.hsp = v;
        else if (a == "--password") o.password = v;
        else if (a == "--sessions") o.sessions = std::max(1, std::atoi(v));
        else if (a == "--window") o.window = std::max(1, std::atoi(v));
        else if (a == "--seconds") o.seconds = std::atof(v);
        else if (a == "--interval-us") o.intervalUs = std::strtoull(v, nullptr, 10);
        else if (a == "--bytes") o.bytes = std::strtoull(v, nullptr, 10);
        else if (a == "--pid") o.pid = std::atoi(v);
        else if (a == "--kills-per-second") o.killPerSecond = std::atof(v);
        else if (a == "--sources") o.sources = std::clamp(std::atoi(v), 1, 254);
        else if (a == "--attached-max") o.attachedMax = std::max(0, std::atoi(v));
        else if (a == "--wave") o.wave = std::max(0, std::atoi(v));
        else if (a == "--resumes") o.resumes = std::max(1, std::atoi(v));
        else if (a == "--piece") o.piece = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
        else if (a == "--rate") o.rate = std::max<uint64_t>(64, std::strtoull(v, nullptr, 10));
        else if (a == "--crowd") o.crowd = v;
        else if (a == "--crowd-sessions") o.crowdSessions = std::max(0, std::atoi(v));
        else if (a == "--crowd-port") o.crowdPort = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--crowd-hsp") o.crowdHsp = v;
        else if (a == "--probes") o.probes = std::max(1, std::atoi(v));
        else if (a == "--waves") o.waves = std::max(1, std::atoi(v));
        else if (a == "--settle") o.settle = std::max(0.0, std::atof(v));
        else if (a == "--silence") o.silence = std::max(0.0, std::atof(v));
        else if (a == "--streams") o.streams = std::max(0, std::atoi(v));
        else if (a == "--stream-hsp") o.streamHsp = v;
        else if (a == "--silent-drops-per-second") o.silentDropsPerSecond = std::atof(v);
        else {
            std::fprintf(stderr, "loadclient: unknown option %s\n", a.c_str());
            return false;
        }
    }
    // Port 0 is the default, so this catches a missing option as well as a value that is no
    // number.
    if (o.port == 0) {
        std::fprintf(stderr,
                     "usage: loadclient --test latency|bulk|setup|memory|resume|silentresume|crowd|soak --port P "
                     "[--hsp HOST] [--tls | --password P] ...\n");
        return false;
    }
    // The kind of crowd matters only to the crowd test; other tests accept any text here. The test
    // name itself is not checked in this function.
    if (o.test == "crowd" && o.crowd != "silent" && o.crowd != "detached" && o.crowd != "handshake" &&
        o.crowd != "deafhost" && o.crowd != "blackhole") {
        std::fprintf(stderr, "loadclient: --crowd silent|detached|handshake|deafhost|blackhole\n");
        return false;
    }
    if (o.streams > 0 && o.streamHsp.empty()) {
        std::fprintf(stderr, "loadclient: --streams needs --stream-hsp\n");
        return false;
    }
    // The password asks for the HSP link cipher, so it needs an HSP host and is not combined with
    // TLS.
    if (!o.password.empty() && (o.hsp.empty() || o.tls)) {
        std::fprintf(stderr, "loadclient: --password needs --hsp and no --tls\n");
        return false;
    }
    return true;
}

}  // namespace loadclient
