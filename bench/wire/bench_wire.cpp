// Parse and serialize speed of the DNS codec against ldns, on the same mDNS datagrams.
//
// Parse: ours constructs a DnsMessage from the bytes, ldns runs ldns_wire2pkt; both free
// their result every iteration. Serialize: each side builds its message once from the
// bytes, then ours times DnsMessage::Serialize and ldns times ldns_pkt2wire, both freeing
// the output every iteration. A message of two datagrams counts as one message: both
// datagrams are parsed (ldns: two packets written) per iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "messages.h"

// Last: ldns's C headers define names (bool) that break C++ headers included after them.
#include <ldns/ldns.h>

namespace {

using benchwire::Case;
using tmdns::DnsMessage;

struct LdnsPackets {
    std::vector<ldns_pkt*> packets;
    LdnsPackets() = default;
    LdnsPackets(const LdnsPackets&) = delete;
    LdnsPackets& operator=(const LdnsPackets&) = delete;
    LdnsPackets(LdnsPackets&& o) noexcept : packets(std::move(o.packets)) {}
    ~LdnsPackets() {
        for (ldns_pkt* p : packets) ldns_pkt_free(p);
    }
};

struct Prepared {
    Case input;
    std::unique_ptr<DnsMessage> ours;  // the whole message, all datagrams' records
    LdnsPackets ldns;                  // one packet per datagram
    size_t bytes = 0;
};

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "bench_wire: %s\n", what.c_str());
    std::exit(1);
}

Prepared Prepare(Case input) {
    Prepared p;
    p.input = std::move(input);
    const auto& datagrams = p.input.datagrams;
    p.ours = benchwire::WholeMessage(p.input);
    for (const auto& d : datagrams) {
        p.bytes += d.size();
        DnsMessage m(d.data(), d.size(), nullptr, 0);
        ldns_pkt* packet = nullptr;
        if (ldns_wire2pkt(&packet, d.data(), d.size()) != LDNS_STATUS_OK) Die(p.input.name + ": ldns refuses it");
        p.ldns.packets.push_back(packet);
        // Both sides must have read the same records.
        const size_t ldnsCounts[] = {ldns_pkt_qdcount(packet), ldns_pkt_ancount(packet), ldns_pkt_nscount(packet),
                                     ldns_pkt_arcount(packet)};
        for (size_t s = 0; s < tmdns::kSectionCount; ++s) {
            if (ldnsCounts[s] != m.SectionSize(static_cast<tmdns::MessageSection>(s)))
                Die(p.input.name + ": ldns and ours disagree on a section count");
        }
    }
    // Ours must give back exactly the bytes it was timed on.
    if (p.ours->Serialize() != datagrams) Die(p.input.name + ": Serialize does not reproduce the datagrams");
    return p;
}

void ParseOurs(benchmark::State& state, const Prepared* p) {
    for (auto _ : state) {
        for (const auto& d : p->input.datagrams) {
            DnsMessage m(d.data(), d.size(), nullptr, 0);
            benchmark::DoNotOptimize(m._sections.data());
        }
    }
}

void ParseLdns(benchmark::State& state, const Prepared* p) {
    for (auto _ : state) {
        for (const auto& d : p->input.datagrams) {
            ldns_pkt* packet = nullptr;
            if (ldns_wire2pkt(&packet, d.data(), d.size()) != LDNS_STATUS_OK) state.SkipWithError("ldns_wire2pkt");
            benchmark::DoNotOptimize(packet);
            ldns_pkt_free(packet);
        }
    }
}

void SerializeOurs(benchmark::State& state, const Prepared* p) {
    for (auto _ : state) {
        std::vector<DnsMessage::Datagram> out = p->ours->Serialize();
        benchmark::DoNotOptimize(out.data());
    }
}

void SerializeLdns(benchmark::State& state, const Prepared* p) {
    for (auto _ : state) {
        for (ldns_pkt* packet : p->ldns.packets) {
            uint8_t* wire = nullptr;
            size_t size = 0;
            if (ldns_pkt2wire(&wire, packet, &size) != LDNS_STATUS_OK) state.SkipWithError("ldns_pkt2wire");
            benchmark::DoNotOptimize(wire);
            std::free(wire);
        }
    }
}

// Keeps the console output and remembers ns per iteration of each benchmark (the median
// when repetitions are asked for).
class Collector : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const double ns = run.GetAdjustedRealTime();  // every benchmark runs in ns
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
                _iterations[name].push_back(ns);
            } else if (run.aggregate_name == "median") {
                _medians[name] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Median over the repetitions; negative when the benchmark did not run.
    double Ns(const std::string& name) const {
        if (auto m = _medians.find(name); m != _medians.end()) return m->second;
        auto it = _iterations.find(name);
        if (it == _iterations.end() || it->second.empty()) return -1;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> _iterations;
    std::map<std::string, double> _medians;
};

size_t LdnsWireSize(const Prepared& p) {
    size_t total = 0;
    for (ldns_pkt* packet : p.ldns.packets) {
        uint8_t* wire = nullptr;
        size_t size = 0;
        if (ldns_pkt2wire(&wire, packet, &size) != LDNS_STATUS_OK) Die(p.input.name + ": ldns_pkt2wire");
        std::free(wire);
        total += size;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    // Other work on the machine makes single runs noisy: unless told otherwise, run each
    // benchmark five times and report the medians.
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i)
        repetitionsGiven |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    std::string repetitions = "--benchmark_repetitions=5", aggregates = "--benchmark_report_aggregates_only=true";
    if (!repetitionsGiven) {
        args.push_back(repetitions.data());
        args.push_back(aggregates.data());
    }
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    std::vector<Prepared> cases;
    try {
        cases.push_back(Prepare(benchwire::Announcement()));
        cases.push_back(Prepare(benchwire::BrowseQuery()));
        cases.push_back(Prepare(benchwire::SplitResponse()));
    } catch (const std::exception& e) {
        Die(std::string("building the messages failed: ") + e.what());
    }

    const char* kOps[] = {"parse", "serialize"};
    const char* kSides[] = {"ours", "ldns"};
    void (*const kFunctions[2][2])(benchmark::State&, const Prepared*) = {{ParseOurs, ParseLdns},
                                                                          {SerializeOurs, SerializeLdns}};
    auto benchName = [&](size_t op, size_t side, size_t c) {
        return std::string(kOps[op]) + "/" + kSides[side] + "/" + std::to_string(c);
    };
    for (size_t op = 0; op < 2; ++op)
        for (size_t c = 0; c < cases.size(); ++c)
            for (size_t side = 0; side < 2; ++side)
                benchmark::RegisterBenchmark(benchName(op, side, c).c_str(), kFunctions[op][side], &cases[c])
                    ->Unit(benchmark::kNanosecond);

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\nbuild type %s (the library, ldns and the benchmark library as installed)\n", TMDNS_BUILD_TYPE);
    for (size_t c = 0; c < cases.size(); ++c) {
        const Prepared& p = cases[c];
        std::printf("case %zu: %s: %zu datagram(s), %zu bytes (ldns writes %zu bytes)\n", c, p.input.name.c_str(),
                    p.input.datagrams.size(), p.bytes, LdnsWireSize(p));
    }
    std::printf("\n%-10s %-32s %12s %12s %10s\n", "operation", "case", "ours ns/msg", "ldns ns/msg", "ours/ldns");
    double logSum[2] = {0, 0};
    size_t counted[2] = {0, 0};
    for (size_t op = 0; op < 2; ++op) {
        for (size_t c = 0; c < cases.size(); ++c) {
            const double ours = collector.Ns(benchName(op, 0, c));
            const double ldns = collector.Ns(benchName(op, 1, c));
            if (ours <= 0 || ldns <= 0) continue;  // filtered out or failed
            const double ratio = ours / ldns;
            logSum[op] += std::log(ratio);
            ++counted[op];
            std::printf("%-10s %-32s %12.0f %12.0f %10.2f\n", kOps[op], cases[c].input.name.c_str(), ours, ldns, ratio);
        }
    }
    auto mean = [&](size_t op) { return counted[op] ? std::exp(logSum[op] / static_cast<double>(counted[op])) : NAN; };
    std::printf("wire ratio ours/ldns (geometric mean): parse %.2f serialize %.2f\n", mean(0), mean(1));
    return 0;
}
