#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace loadclient {

// Where a crowd connection stops: a silent crowd client goes the whole way
// and then never reads; the others stop after their TLS ClientHello, or
// after sending the HSP request (towards a host that never answers).
enum class Stop { Never, AfterHello, AfterRequest };

// A peer that has gone quiet reads through a small receive buffer and
// announces an Ethernet-sized segment, so that the kernel sizes the relay's
// socket buffers as on a real network (loopback's 64 KB segments would let
// each socket take megabytes before the relay sees it full).
constexpr int kNarrowReceiveBuffer = 4096;
constexpr int kEthernetMss = 1460;
// Lines of the host's rate streams (bench/echohost "r" command).
constexpr size_t kRateLineWidth = 64;

struct Options {
    std::string test = "latency";
    uint16_t port = 0;
    std::string hsp;
    bool keepHost = false;
    int sessions = 1;
    int window = 128;
    double seconds = 3;
    uint64_t intervalUs = 10000;
    uint64_t bytes = 64u << 20;
    int pid = 0;
    double killPerSecond = 5;
    bool resume = false;
    bool tls = false;
    // The proxy service's password: asks for the HSP link cipher.
    std::string password;
    // Source addresses 127.0.0.1 .. 127.0.0.<sources>, so that many thousand
    // sessions do not run out of ephemeral ports of one address.
    int sources = 1;
    // Memory test: at most this many sessions open at once (0: all of them);
    // detached sessions beyond that are made in waves of --wave sessions.
    int attachedMax = 0;
    int wave = 0;
    int resumes = 40;
    // Resumption: the size of each piece of host output.
    size_t piece = 2000;
    // Bytes per second that a crowd's or stream's host writes, or that the
    // clients of non-reading hosts send.
    uint64_t rate = 1000000;
    // Crowd: its kind (silent, handshake, deafhost, blackhole), size and
    // where it connects; probes are fresh clients timed beside it.
    std::string crowd;
    int crowdSessions = 0;
    uint16_t crowdPort = 0;
    std::string crowdHsp;
    int probes = 20;
    // Memory after load: waves of --sessions stalled TLS handshakes.
    int waves = 8;
    double settle = 1.5;
    // Silent resumption: how long a client stays silent before it returns.
    double silence = 1.0;
    // Soak: sessions of the stream host that drop silently and come back.
    int streams = 0;
    std::string streamHsp;
    double silentDropsPerSecond = 2;
    // Set per client by the tests, not from the command line: narrow
    // connections (see kNarrowReceiveBuffer) and their receive buffer.
    bool narrow = false;
    int receiveBuffer = kNarrowReceiveBuffer;
    bool quiet = false;
    Stop stop = Stop::Never;
};

// Reads the command line into options and checks that its options go
// together; false (with the reason on standard error) when they do not.
bool ParseOptions(int argc, char** argv, Options& o);

}  // namespace loadclient
