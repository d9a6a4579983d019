// The record cache on a crowded link: a browse is interested in the PTR records of one service
// type, and responses bring instances of it (PTR, SRV, TXT, A each, the SRV, TXT and A kept by
// reference) from one sender or from 50 in turn. After every response the receive loop's
// housekeeping runs (keep-alive selection, sweep, next event), as it does when datagrams come
// one per wake-up. The figure to read is the time per record: it should not grow with the
// number of instances already sent (500 against 5000), also beyond the cache's bound, where
// records are refused or displace others.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/cache/recordcache.h"
#include "engine/dns/dnsrecords.h"

namespace {

using namespace tmdns;

const dnsname kType("_zel-qa._tcp.local");

DnsResponseMessage Instance(size_t i) {
    const dnsname instance = dnsname::FromLabel("fake " + std::to_string(i)) + kType;
    const dnsname host("fake-" + std::to_string(i) + ".local");
    DnsResponseMessage message;
    message.AddRecord(Answers, std::make_shared<dnsptr>(kType, dnsclass::IN, false, 4500, instance));
    message.AddRecord(Additional, std::make_shared<dnssrv>(instance, dnsclass::IN, true, 120, 0, 0, htons(80), host));
    message.AddRecord(Additional, std::make_shared<dnstxt>(instance, dnsclass::IN, true, 4500, std::string("\x03" "g=1", 4)));
    message.AddRecord(Additional, std::make_shared<dnsa>(host, dnsclass::IN, true, 120,
                                                         dnsa::Address{198, 18, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
    return message;
}

void StoreInstances(benchmark::State& state) {
    const size_t instances = static_cast<size_t>(state.range(0));
    const size_t senders = static_cast<size_t>(state.range(1));
    std::vector<DnsResponseMessage> messages;
    for (size_t i = 0; i < instances; ++i) messages.push_back(Instance(i));
    std::vector<SockAddress> from;
    for (size_t i = 0; i < senders; ++i) from.push_back(SockAddress::FromString("198.18.0." + std::to_string(10 + i), 5353));
    auto interest = std::make_shared<InterestFunction>([](uint32_t, CacheEvent, std::shared_ptr<dnsresrecord>) { return true; });
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = std::make_unique<recordcache>();
        cache->RegisterInterest(0, kType, dnstype::PTR, interest);
        state.ResumeTiming();
        for (size_t i = 0; i < instances; ++i) {
            cache->UpdateFromResponse(2, messages[i], from[i % senders]);
            CacheRecordList due;
            cache->CollectKeepAlive(due);
            cache->Sweep();
            benchmark::DoNotOptimize(cache->MillisecondsToNextEvent());
        }
        state.PauseTiming();
        state.counters["stored"] = static_cast<double>(cache->RecordCount(2));
        cache.reset();
        state.ResumeTiming();
    }
    // Seconds per record (printed with its SI prefix: 900n is 900 ns).
    state.counters["per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * instances * 4),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(StoreInstances)
    ->ArgNames({"instances", "senders"})
    ->Args({500, 1})
    ->Args({5000, 1})
    ->Args({500, 50})
    ->Args({5000, 50})
    ->Args({20000, 50})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
