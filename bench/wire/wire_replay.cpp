// The codec alone, for instruction counts (valgrind --tool=callgrind): parses and writes the
// wire benchmark's messages COUNT times each, with no timing and no socket.
//   wire_replay COUNT
// The work is in ParseAll and SerializeAll, which callgrind can count apart
// (--toggle-collect='*ParseAll*' or '*SerializeAll*'). Prints a checksum of what was written
// so that the work cannot be optimised away.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "messages.h"

namespace {

using tmdns::DnsMessage;

__attribute__((noinline)) size_t ParseAll(const std::vector<benchwire::Case>& cases, size_t count) {
    size_t records = 0;
    for (size_t i = 0; i < count; ++i) {
        for (const auto& c : cases) {
            for (const auto& d : c.datagrams) {
                DnsMessage m(d.data(), d.size(), nullptr, 0);
                for (size_t s = 0; s < tmdns::kSectionCount; ++s)
                    records += m.SectionSize(static_cast<tmdns::MessageSection>(s));
            }
        }
    }
    return records;
}

__attribute__((noinline)) size_t SerializeAll(const std::vector<std::unique_ptr<DnsMessage>>& messages,
                                              size_t count) {
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        for (const auto& m : messages) {
            for (const auto& d : m->Serialize()) bytes += d.size() + d.back();
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const std::vector<benchwire::Case> cases = {benchwire::Announcement(), benchwire::BrowseQuery(),
                                                benchwire::SplitResponse()};
    // Each message as one DnsMessage holding the records of all its datagrams, as the
    // wire benchmark times it.
    std::vector<std::unique_ptr<DnsMessage>> messages;
    for (const auto& c : cases) {
        std::unique_ptr<DnsMessage> whole = benchwire::WholeMessage(c);
        if (whole->Serialize() != c.datagrams) {
            std::fprintf(stderr, "wire_replay: %s: Serialize does not reproduce the datagrams\n", c.name.c_str());
            return 1;
        }
        messages.push_back(std::move(whole));
    }
    const size_t records = ParseAll(cases, count);
    const size_t bytes = SerializeAll(messages, count);
    std::printf("{\"count\": %zu, \"records\": %zu, \"checksum\": %zu}\n", count, records, bytes);
    return 0;
}
