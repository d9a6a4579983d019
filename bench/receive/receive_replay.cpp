// The receive path without a socket, for instruction counts (valgrind --tool=callgrind):
// replays datagrams through the receive loop's handling into the record cache, as the
// engine does after a receive, with cache interests like the receive benchmark's.
//   receive_replay DATAGRAMS INTERESTS COUNT [BATCH]
// DATAGRAMS: 2-byte big-endian length and bytes per datagram (the receive benchmark's mix
// file); INTERESTS: "NAME TYPE" per line; COUNT datagrams are handled, the file in turn;
// BATCH datagrams share one clock reading, as one recvmmsg batch does (default 32).
// Prints the datagrams handled and the cache events; the work is in ReplayDatagrams, which
// callgrind can be told to count alone (--toggle-collect=ReplayDatagrams).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/sockaddress.h"
#include "engine/cache/recordcache.h"
#include "engine/core/receiveloop.h"
#include "engine/dns/dnsname.h"
#include "platform/clock.h"

namespace {

unsigned long long g_events = 0;

std::vector<std::vector<uint8_t>> Load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::vector<uint8_t>> out;
    unsigned char head[2];
    while (in.read(reinterpret_cast<char*>(head), 2)) {
        std::vector<uint8_t> d((size_t{head[0]} << 8) | head[1]);
        if (d.empty() || !in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(d.size()))) break;
        out.push_back(std::move(d));
    }
    return out;
}

__attribute__((noinline)) void ReplayDatagrams(tmdns::receiveloop& loop,
                                               const std::vector<std::vector<uint8_t>>& datagrams,
                                               const tmdns::SockAddress& source, size_t count, size_t batch) {
    for (size_t i = 0; i < count;) {
        platform::ClockReadingScope oneReading;
        for (size_t k = 0; k < batch && i < count; ++k, ++i) {
            const auto& d = datagrams[i % datagrams.size()];
            loop.HandleDatagram(2, d.data(), d.size(), source);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DATAGRAMS INTERESTS COUNT [BATCH]\n", argv[0]);
        return 2;
    }
    const auto datagrams = Load(argv[1]);
    const size_t count = std::strtoull(argv[3], nullptr, 10);
    const size_t batch = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 32;
    if (datagrams.empty() || batch == 0) return 2;
    auto& cache = tmdns::recordcache::Instance();
    auto counter = std::make_shared<tmdns::InterestFunction>([](uint32_t, tmdns::CacheEvent, auto) {
        ++g_events;
        return true;
    });
    std::ifstream interests(argv[2]);
    std::string name;
    uint16_t type = 0;
    while (interests >> name >> type) cache.RegisterInterest(0, tmdns::dnsname(name), type, counter);

    tmdns::receiveloop::Hooks hooks;
    hooks.isLocal = [](uint32_t, const tmdns::SockAddress&) { return true; };
    hooks.isOwnAddress = [](const tmdns::SockAddress&) { return false; };
    hooks.isOwnDatagram = [](uint32_t, const uint8_t*, size_t) { return false; };
    hooks.updateCache = [&cache](uint32_t ifIndex, const tmdns::DnsMessage& response,
                                 const tmdns::SockAddress& sender) {
        cache.UpdateFromResponse(ifIndex, response, sender);
    };
    hooks.findAnswers = [](uint32_t, const tmdns::SockAddress&, const std::shared_ptr<tmdns::DnsMessage>&) {};
    tmdns::receiveloop loop(hooks);
    const auto source = tmdns::SockAddress::FromString("198.18.0.2", 5353);
    ReplayDatagrams(loop, datagrams, source, count, batch);
    std::printf("{\"handled\": %zu, \"events\": %llu}\n", count, g_events);
    return 0;
}
