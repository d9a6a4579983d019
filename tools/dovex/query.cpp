// dovex query: asks for one record by name and type with TmdnsStartQuery and prints a line
// per query callback, with the record data decoded, until "stop", SIGINT, SIGTERM, SIGHUP or
// the end of --seconds.
#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include <boost/program_options.hpp>

#include "arguments.h"
#include "engine/api/queryargs.h"
#include "engine/api/tmdns.h"
#include "engine/dns/dnsrecord.h"
#include "output.h"
#include "rdata.h"
#include "subcommands.h"
#include "watch.h"

namespace po = boost::program_options;

namespace dovex {

namespace {

constexpr const char* kName = "query";

struct RecordType {
    const char* name;
    uint16_t number;
};
constexpr RecordType kRecordTypes[] = {{"A", 1}, {"PTR", 12}, {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"NSEC", 47}};

struct QueryOptions {
    std::string name;
    uint16_t rrtype = 0;
    uint32_t interfaceIndex = 0;  // 0: every interface
    std::optional<unsigned int> seconds;
    bool json = false;
};

// A type name of the list (any letter case), or its number.
uint16_t ParseRecordType(const std::string& text) {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const RecordType& t : kRecordTypes) {
        if (upper == t.name) return t.number;
    }
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
        return ParseNumber<uint16_t>("rrtype", text);
    throw UsageError("--rrtype must be one of A, AAAA, PTR, SRV, TXT, NSEC (or its number), not '" + text + "'");
}

std::string RecordTypeName(uint16_t type) {
    for (const RecordType& t : kRecordTypes) {
        if (t.number == type) return t.name;
    }
    return "TYPE" + std::to_string(type);
}

// The engine's own argument rules for the query, applied before anything opens a socket
// (TmdnsStartQuery starts the engine's threads before it looks at the name).
void CheckQuery(const QueryOptions& o) {
    CheckNameText("name", o.name);
    uint64_t handle = 0;
    tmdns::QueryRequest request;
    const TMDNS_Status status = tmdns::CheckQueryArguments(
        &handle, 0, o.name.c_str(), o.rrtype, tmdns::dnsclass::IN, [](uint32_t) { return true; }, nullptr, request);
    const std::string name = "--name \"" + o.name + "\"";
    switch (status) {
        case TMDNS_Success:
            return;
        case TMDNS_UnknownRecordType:
            throw UsageError("--rrtype " + std::to_string(o.rrtype) +
                             ": the engine asks for A, AAAA, PTR, SRV, TXT and NSEC records only");
        case TMDNS_UnsupportedRecordType:
            throw UsageError("--rrtype " + std::to_string(o.rrtype) + ": HINFO and ANY records cannot be queried");
        case TMDNS_BadDomain:
            throw UsageError(name + ": only names in the domain \"local\" are served");
        case TMDNS_BadServiceType:
            throw UsageError(name + ": a " + RecordTypeName(o.rrtype) +
                             " query asks for a service name such as \"My Printer._http._tcp.local\" or "
                             "\"_http._tcp.local\"; \"" + request.parts.middle + "\" is no service type");
        case TMDNS_BadInstanceName:
            throw UsageError(name + ": the instance label \"" + Printable(request.parts.instance) +
                             "\" holds a control character");
        default:
            throw UsageError(name + ": " + StatusMeaning(status));
    }
}

po::options_description Describe() {
    po::options_description d(
        "Usage: dovex query --name FULLNAME --rrtype A|AAAA|PTR|SRV|TXT|NSEC\n"
        "                   [--interface NAME|INDEX] [--seconds S] [--json]\n"
        "Asks for one record until \"stop\" on standard input, SIGINT, SIGTERM or SIGHUP, or for S\n"
        "seconds; dots and backslashes inside a label are escaped with a backslash\n"
        "(\"My\\.Printer._http._tcp.local\"). Prints one line per record found or gone (--json:\n"
        "{\"event\":\"query\",\"state\":...,\"rdata\":...}); stopping is no departure and prints nothing.\n"
        "Options");
    d.add_options()
        ("name", po::value<std::string>()->required()->value_name("FULLNAME"),
         "the name, for example \"My Printer._http._tcp.local\" or \"myhost.local\"")
        ("rrtype", po::value<std::string>()->required()->value_name("TYPE"), "record type");
    AddInterfaceOption(d);
    AddRunSecondsOption(d);
    AddJsonAndHelpOptions(d, "one JSON object per line");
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
    o.seconds = RunSeconds(vm);
    o.json = vm.count("json") > 0;
    CheckQuery(o);
    return o;
}

// The decoded fields of the record data, into the JSON object and the text line. Data that
// do not decode leave only the hex form.
void Decode(uint16_t type, const Rdata& data, nlohmann::json& object, std::ostringstream& text) {
    switch (type) {
        case 1:
        case 28:
            if (const auto address = ReadAddress(type, data)) {
                object["address"] = *address;
                text << " address " << *address;
            }
            return;
        case 12:
        case 47:
            if (const auto name = ReadNameText(data)) {
                const char* field = type == 12 ? "target" : "next";
                object[field] = *name;
                text << " " << field << " " << Printable(*name);
            }
            return;
        case 33:
            if (const auto srv = ReadSrv(data)) {
                object["priority"] = srv->priority;
                object["weight"] = srv->weight;
                object["port"] = srv->port;
                object["target"] = srv->target;
                text << " priority " << srv->priority << " weight " << srv->weight << " port " << srv->port
                     << " target " << Printable(srv->target);
            }
            return;
        case 16:
            if (const auto items = ReadTxt(data)) {
                object["txt"] = *items;
                text << " txt";
                for (const std::string& item : *items) text << " \"" << Printable(item) << "\"";
            }
            return;
        default:
            return;
    }
}

void PrintQueryEvent(Output& output, const QueryEvent& e) {
    const char* stateName = e.state == Added ? "added" : "removed";
    nlohmann::json object = {{"event", "query"},  {"state", stateName},       {"name", e.name},
                             {"rrtype", e.rrtype}, {"rrclass", e.rrclass},     {"ttl", e.ttl},
                             {"interface", e.interfaceIndex}, {"handle", HandleJson(e.handle)}};
    if (e.status != TMDNS_Success) object["status"] = StatusName(e.status);
    std::ostringstream text;
    text << stateName << ": " << Printable(e.name) << " " << RecordTypeName(e.rrtype) << " class " << e.rrclass
         << " ttl " << e.ttl;
    Decode(e.rrtype, e.rdata, object, text);
    object["rdata"] = Hex(e.rdata);
    text << " interface " << e.interfaceIndex << " handle " << e.handle;
    if (e.status != TMDNS_Success) text << " status " << StatusName(e.status);
    output.Event(object, text.str());
}

}  // namespace

int RunQuery(const Arguments& args) {
    std::optional<QueryOptions> parsed = ParseOptions(args);
    if (!parsed) return kExitOk;
    const QueryOptions& o = *parsed;

    Output output(o.json);
    Watch watch(kName, output);
    if (!watch.Open()) return kExitFailure;
    Watch::OperationId id = 0;
    const TMDNS_Status status = watch.StartQuery(o.interfaceIndex, o.name, o.rrtype,
                                                 [&](const QueryEvent& e) { PrintQueryEvent(output, e); }, &id);
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsStartQuery", status, StatusMeaning(status));
        return kExitFailure;
    }
    return watch.Run(o.seconds);
}

}  // namespace dovex
