// dovex query: asks for one record by name and type with TmdnsStartQuery and prints a line
// per query callback, with the record data decoded, until "stop", SIGINT, SIGTERM or SIGHUP.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <sstream>

#include <boost/program_options.hpp>

#include "arguments.h"
#include "engine/api/tmdns.h"
#include "engine/dns/dnsname.h"
#include "output.h"
#include "subcommands.h"
#include "watch.h"

namespace po = boost::program_options;

namespace dovex {

namespace {

constexpr const char* kName = "query";
constexpr uint16_t kClassIn = 1;

struct RecordType {
    const char* name;
    uint16_t number;
};
constexpr RecordType kRecordTypes[] = {{"A", 1}, {"PTR", 12}, {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"NSEC", 47}};

struct QueryOptions {
    std::string name;
    uint16_t rrtype = 0;
    uint32_t interfaceIndex = 0;  // 0: every interface
    bool json = false;
};

// A type name of the list (any letter case), or a number for the engine to judge.
uint16_t ParseRecordType(const std::string& text) {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const RecordType& t : kRecordTypes) {
        if (upper == t.name) return t.number;
    }
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
        return ParseNumber<uint16_t>("rrtype", text);
    throw UsageError("--rrtype must be one of A, AAAA, PTR, SRV, TXT, NSEC (or a number), not '" + text + "'");
}

std::string RecordTypeName(uint16_t type) {
    for (const RecordType& t : kRecordTypes) {
        if (t.number == type) return t.name;
    }
    return "TYPE" + std::to_string(type);
}

po::options_description Describe() {
    po::options_description d(
        "Usage: dovex query --name FULLNAME --rrtype A|AAAA|PTR|SRV|TXT|NSEC\n"
        "                   [--interface INDEX|NAME] [--json]\n"
        "Asks for one record until \"stop\" on standard input, SIGINT, SIGTERM or SIGHUP; dots and\n"
        "backslashes inside a label are escaped with a backslash (\"My\\.Printer._http._tcp.local\").\n"
        "Prints one line per query callback (--json: {\"event\":\"query\",\"state\":...,\"rdata\":...}).\n"
        "Options");
    d.add_options()
        ("name", po::value<std::string>()->required()->value_name("FULLNAME"),
         "the name, for example \"My Printer._http._tcp.local\" or \"myhost.local\"")
        ("rrtype", po::value<std::string>()->required()->value_name("TYPE"), "record type")
        ("interface", po::value<std::string>()->value_name("INDEX|NAME"), "interface index or name (default 0: all)")
        ("json", "one JSON object per line")
        ("help,h", "this text");
    return d;
}

// nullopt when --help was asked for (the text is printed).
std::optional<QueryOptions> ParseOptions(const Arguments& args) {
    po::variables_map vm;
    if (!ParseCommandLine(args, Describe(), vm)) return std::nullopt;
    QueryOptions o;
    o.name = vm["name"].as<std::string>();
    o.rrtype = ParseRecordType(vm["rrtype"].as<std::string>());
    if (vm.count("interface")) o.interfaceIndex = ParseInterface(vm["interface"].as<std::string>());
    o.json = vm.count("json") > 0;
    return o;
}

std::string Hex(const uint8_t* data, size_t size) {
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

// A name written in rdata without compression, as text: labels joined by ".", each escaped
// as the engine escapes names it reports. Throws what the name reader throws.
std::string ReadName(const uint8_t* data, size_t size, size_t& offset) {
    const tmdns::dnsname name(data, offset, size);
    std::string text;
    for (const std::string_view label : name.Labels()) {
        if (!text.empty()) text += '.';
        text += tmdns::dnsname::EscapeLabel(label);
    }
    return text;
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The decoded fields of the record data, into the JSON object and the text line. Data that
// do not decode leave only the hex form.
void Decode(uint16_t type, const uint8_t* data, size_t size, nlohmann::json& object, std::ostringstream& text) {
    try {
        size_t offset = 0;
        switch (type) {
            case 1:
            case 28: {
                const int family = type == 1 ? AF_INET : AF_INET6;
                if (size != (type == 1 ? 4u : 16u)) return;
                char address[INET6_ADDRSTRLEN] = {};
                if (inet_ntop(family, data, address, sizeof address) == nullptr) return;
                object["address"] = address;
                text << " address " << address;
                return;
            }
            case 12: {
                const std::string target = ReadName(data, size, offset);
                object["target"] = target;
                text << " target " << Printable(target);
                return;
            }
            case 33: {
                if (size < 7) return;
                offset = 6;
                const std::string target = ReadName(data, size, offset);
                object["priority"] = U16(data);
                object["weight"] = U16(data + 2);
                object["port"] = U16(data + 4);
                object["target"] = target;
                text << " priority " << U16(data) << " weight " << U16(data + 2) << " port " << U16(data + 4)
                     << " target " << Printable(target);
                return;
            }
            case 16: {
                nlohmann::json items = nlohmann::json::array();
                text << " txt";
                while (offset < size) {
                    const size_t length = data[offset];
                    if (offset + 1 + length > size) return;
                    const std::string item(reinterpret_cast<const char*>(data + offset + 1), length);
                    items.push_back(item);
                    text << " \"" << Printable(item) << "\"";
                    offset += 1 + length;
                }
                object["txt"] = items;
                return;
            }
            case 47: {
                const std::string next = ReadName(data, size, offset);
                object["next"] = next;
                text << " next " << Printable(next);
                return;
            }
            default:
                return;
        }
    } catch (const std::exception&) {
        // Undecodable data: the hex form below says what arrived.
    }
}

void OnQuery(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
             const char* fullName, uint16_t rrtype, uint16_t rrclass, uint32_t ttl, uint16_t dataLength,
             const void* data, void* context) {
    auto* output = static_cast<Output*>(context);
    const char* stateName = state == Added ? "added" : "removed";
    const std::string name = fullName ? fullName : "";
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t size = bytes != nullptr ? dataLength : 0;
    nlohmann::json object = {{"event", "query"}, {"state", stateName}, {"name", name},
                             {"rrtype", rrtype}, {"rrclass", rrclass}, {"ttl", ttl},
                             {"interface", interfaceIndex}, {"handle", HandleJson(handle)}};
    if (status != TMDNS_Success) object["status"] = StatusName(status);
    std::ostringstream text;
    text << stateName << ": " << Printable(name) << " " << RecordTypeName(rrtype) << " class " << rrclass << " ttl " << ttl;
    Decode(rrtype, bytes, size, object, text);
    object["rdata"] = Hex(bytes, size);
    text << " interface " << interfaceIndex << " handle " << handle;
    if (status != TMDNS_Success) text << " status " << StatusName(status);
    output->Event(object, text.str());
}

}  // namespace

int RunQuery(const Arguments& args) {
    std::optional<QueryOptions> parsed = ParseOptions(args);
    if (!parsed) return kExitOk;
    const QueryOptions& o = *parsed;

    Output output(o.json);
    return RunWatch(kName, output,
                    {"TmdnsStartQuery",
                     [&](uint64_t* handle) {
                         return TmdnsStartQuery(handle, o.interfaceIndex, o.name.c_str(), o.rrtype, kClassIn, &OnQuery,
                                                &output);
                     },
                     "TmdnsStopQuery", &TmdnsStopQuery});
}

}  // namespace dovex
