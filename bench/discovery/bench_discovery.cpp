// The discovery tables and the device list at hundreds and at thousands of instances, over a
// fake of the engine's query entry points. What must not grow with the number n of
// instances already known is the work for one instance: adding it, resolving it (its TXT
// record arriving) and removing it (OneInstanceAmong, whose time per iteration should stay
// flat: the fit below it says O(1)), and the per-device share of a device-list pass
// (DeviceListPass, O(n) for n devices). AddResolveRemoveAll does all three for n instances:
// its time per instance ("per_instance") should be the same at 500 and at 5000.
// ThroughTheQueue does the same as the engine's event thread does it: every notification is
// queued for the tables' worker, which applies them in order.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <list>
#include <string>
#include <vector>

#include "api/aggregatedlist.h"
#include "discovery/bonjourservicehelper.h"
#include "fake_queries.h"
#include "txt_bytes.h"

namespace {

using discovery::BonjourServiceHelper;
using discovery::BonjourServiceRecord;
using discovery::kServiceType;
using discovery::QueryNotification;

constexpr uint32_t kInterface = 2;

std::string Instance(int i) { return "Peer " + std::to_string(i); }

std::vector<uint8_t> PeerTxt(int i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:4C:%02X:%02X:%02X:%02X", (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255,
                  i & 255);
    return TxtBytes({"AN=Peer " + std::to_string(i), "V=1", "G=guid-" + std::to_string(i), "P=7",
                     "MI1=" + std::string(mac) + "&198.18.0.2", "S=`Abcdef"});
}

// The TXT record of instance i as its resolver's query reports it.
QueryNotification TxtOf(int i, uint64_t resolverId) {
    QueryNotification n;
    n.state = Added;
    n.rrtype = 16;
    n.rrclass = 1;
    n.name = Instance(i) + "._zel-qa._tcp.local.";
    n.data = PeerTxt(i);
    n.resolverId = resolverId;
    return n;
}

// Adds the instance and delivers its TXT record, as the browse and the TXT query would.
void AddAndResolve(BonjourServiceHelper& tables, int i) {
    tables.AddService(Instance(i), kServiceType, "local", kInterface);
    uint64_t resolverId = 0;
    {
        FakeQueries& f = FakeQueries::Instance();
        std::lock_guard<std::mutex> hold(f.lock);
        resolverId = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(f.started.back().context));
    }
    tables.HandleQueryNotification(TxtOf(i, resolverId));
}

void Remove(BonjourServiceHelper& tables, int i) { tables.RemoveService(Instance(i), kServiceType, "local", kInterface); }

// The time per item, for n items in each iteration.
benchmark::Counter PerItem(const benchmark::State& state, int n) {
    return benchmark::Counter(static_cast<double>(n) * state.iterations(),
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Bounds above every n of the benchmarks: what is measured is the tables, not their bound.
constexpr size_t kRoom = 20000;

void AddResolveRemoveAll(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        FakeQueries::Instance().Clear();
        BonjourServiceHelper tables(kRoom, kRoom);
        for (int i = 0; i < n; ++i) AddAndResolve(tables, i);
        for (int i = 0; i < n; ++i) Remove(tables, i);
    }
    state.counters["per_instance"] = PerItem(state, n);
}


void ThroughTheQueue(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        FakeQueries::Instance().Clear();
        BonjourServiceHelper tables(kRoom, kRoom);
        // Resolvers are numbered from 1 in the order the adds are applied.
        for (int i = 0; i < n; ++i) {
            tables.Post([&tables, i] { tables.AddService(Instance(i), kServiceType, "local", kInterface); });
            tables.PostQueryNotification(TxtOf(i, static_cast<uint64_t>(i) + 1));
        }
        for (int i = 0; i < n; ++i) tables.Post([&tables, i] { Remove(tables, i); });
        std::promise<void> applied;
        tables.Post([&applied] { applied.set_value(); });
        applied.get_future().wait();
    }
    state.counters["per_instance"] = PerItem(state, n);
}

void OneInstanceAmong(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FakeQueries::Instance().Clear();
    BonjourServiceHelper tables(kRoom, kRoom);
    for (int i = 0; i < n; ++i) AddAndResolve(tables, i);
    int next = n;
    for (auto _ : state) {
        AddAndResolve(tables, next);
        Remove(tables, next);
        ++next;
    }
    state.SetComplexityN(n);
}

void DeviceListPass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FakeQueries::Instance().Clear();
    BonjourServiceHelper tables(kRoom, kRoom);
    for (int i = 0; i < n; ++i) AddAndResolve(tables, i);
    std::vector<DovexDevice> devices;
    const auto lookup = [&](const BonjourServiceRecord& r) {
        return tables.GetNetworkAddress(r.interfaceIndex, r.instanceName, r.serviceType, r.domain);
    };
    for (auto _ : state) {
        std::vector<BonjourServiceRecord> snapshot = tables.GetServiceRecords();
        std::list<BonjourServiceRecord> records(snapshot.begin(), snapshot.end());
        api::MergeRecords(devices, records, "own-guid", lookup);
        benchmark::DoNotOptimize(devices.data());
    }
    state.counters["per_device"] = PerItem(state, n);
    state.SetComplexityN(n);
}

}  // namespace

BENCHMARK(AddResolveRemoveAll)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(ThroughTheQueue)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneInstanceAmong)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMicrosecond)->Complexity();
BENCHMARK(DeviceListPass)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

int main(int argc, char** argv) {
    std::printf("bench_discovery: build type %s\n", TMDNS_BUILD_TYPE);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
