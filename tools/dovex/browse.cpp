// dovex browse: finds the instances of a service type with TmdnsStartBrowse (or, with --all,
// of every type on the link) and prints a line per instance found or gone, with --resolve also
// its host, port, TXT items and addresses, until "stop", SIGINT, SIGTERM, SIGHUP or the end of
// --seconds.
#include <memory>
#include <optional>
#include <sstream>

#include <boost/program_options.hpp>

#include "arguments.h"
#include "engine/api/tmdns.h"
#include "output.h"
#include "resolver.h"
#include "servicetypes.h"
#include "subcommands.h"
#include "watch.h"

namespace po = boost::program_options;

namespace dovex {

namespace {

// Names the subcommand in its warnings and refusals.
constexpr const char* kName = "browse";

// What the command line asked for, after checking. An empty type is the sole record of --all.
struct BrowseOptions {
    std::optional<std::string> type;  // absent with --all
    bool resolve = false;
    uint32_t interfaceIndex = 0;  // 0: every interface
    std::optional<unsigned int> seconds;
    bool json = false;
};

// ParseOptions looks the values up by these same names, so a renamed option has to change in both
// places. Neither --type nor --all is marked as required, because either one replaces the other.
po::options_description Describe() {
    po::options_description d(
        "Usage: dovex browse --type TYPE[,SUBTYPE] | --all  [--resolve] [--interface NAME|INDEX]\n"
        "                    [--seconds S] [--json]\n"
        "Finds the instances of a service type (or of one of its subtypes), or with --all every\n"
        "service type on the link (RFC 6763 section 9) and the instances of each, until \"stop\"\n"
        "on standard input, SIGINT, SIGTERM or SIGHUP, or for S seconds. Prints one line per\n"
        "instance found or gone (--json: {\"event\":\"browse\",\"state\":\"added\"|\"removed\",\n"
        "\"instance\":...}), with --all one per type ({\"event\":\"type\",...}), with --resolve one\n"
        "per instance once its host, port, TXT items and addresses are known and again when they\n"
        "change ({\"event\":\"resolve\",\"state\":\"resolved\"|\"updated\",\"host\":...,\"port\":...,\n"
        "\"txt\":[...],\"addresses\":[...]}). Stopping is no departure and prints nothing.\n"
        "Options");
    d.add_options()
        ("type", po::value<std::string>()->value_name("TYPE"),
         "service type, _name._tcp or _name._udp (a name of 1 to 15 characters), optionally followed by "
         ",SUBTYPE (or written SUBTYPE._sub._name._tcp)")
        ("all", "every service type on the link")
        ("resolve", "also report each instance's host, port, TXT items and addresses");
    AddInterfaceOption(d);
    AddRunSecondsOption(d);
    AddJsonAndHelpOptions(d, "one JSON object per line");
    return d;
}

// nullopt when --help was asked for (the text is printed).
std::optional<BrowseOptions> ParseOptions(const Arguments& args) {
    po::variables_map vm;
    if (!ParseCommandLine(args, Describe(), vm)) return std::nullopt;
    BrowseOptions o;
    const bool all = vm.count("all") > 0;
    // The two flags are equal when both or neither are given, so one comparison refuses both
    // cases.
    if (all == (vm.count("type") > 0)) throw UsageError("give either --type TYPE or --all");
    if (!all) {
        o.type = vm["type"].as<std::string>();
        // The last argument limits the type to one subtype, as a single browse takes no more.
        CheckServiceType("type", *o.type, true);
    }
    o.resolve = vm.count("resolve") > 0;
    // Without the option the index keeps its default of 0.
    if (vm.count("interface")) o.interfaceIndex = ParseInterface(vm["interface"].as<std::string>());
    o.seconds = RunSeconds(vm);
    o.json = vm.count("json") > 0;
    return o;
}

// Builds the JSON object and the text line together, and Output receives both. The text runs names
// from the network through Printable; the JSON keeps them unchanged. Any state other than Added is
// shown as removed.
void PrintBrowseEvent(Output& output, const BrowseEvent& e) {
    const char* stateName = e.state == Added ? "added" : "removed";
    nlohmann::json object = {{"event", "browse"},   {"state", stateName},        {"instance", e.instance},
                             {"type", e.type},      {"domain", e.domain},        {"interface", e.interfaceIndex},
                             {"handle", HandleJson(e.handle)}};
    // The status appears just for events that carry an error, so a reader of the JSON must expect
    // the key to be absent.
    if (e.status != TMDNS_Success) object["status"] = StatusName(e.status);
    std::ostringstream text;
    text << stateName << ": instance \"" << Printable(e.instance) << "\" type " << Printable(e.type) << " domain "
         << Printable(e.domain) << " interface " << e.interfaceIndex << " handle " << e.handle;
    if (e.status != TMDNS_Success) text << " status " << StatusName(e.status);
    output.Event(object, text.str());
}

}  // namespace

// Opens the watch first, then starts the browses, then hands the main thread to Watch::Run, whose
// result becomes the exit code.
int RunBrowse(const Arguments& args) {
    std::optional<BrowseOptions> parsed = ParseOptions(args);
    if (!parsed) return kExitOk;
    const BrowseOptions& o = *parsed;

    Output output(o.json);
    Watch watch(kName, output);
    if (!watch.Open()) return kExitFailure;
    std::optional<Resolver> resolver;
    // Built on the opened watch and before the first browse, so that no event can come before it
    // exists.
    if (o.resolve) resolver.emplace(watch);
    // Shared by every browse of the run. The event is printed before the resolver sees it, so an
    // instance's "added" line comes before its resolving begins.
    auto onBrowse = [&](const BrowseEvent& e) {
        PrintBrowseEvent(output, e);
        if (resolver) resolver->OnBrowse(e);
    };
    // The operation id is dropped, because nothing here stops a single browse; each one stays with
    // the watch.
    auto browse = [&](const std::string& type) {
        Watch::OperationId id = 0;
        return watch.StartBrowse(o.interfaceIndex, type, onBrowse, &id);
    };

    if (o.type) {
        // With one type there is nothing else to wait for, so a refusal ends the run with a
        // failure.
        const TMDNS_Status status = browse(*o.type);
        if (status != TMDNS_Success) {
            output.Refused(kName, "TmdnsStartBrowse", status, StatusMeaning(status));
            return kExitFailure;
        }
        return watch.Run(o.seconds);
    }
    // With --all a browse is started for each type handed to this callback. A refused type costs a
    // warning and the others go on, unlike the single type above.
    ServiceTypes types(watch, o.interfaceIndex, [&](const std::string& type) {
        const TMDNS_Status status = browse(type);
        if (status != TMDNS_Success)
            output.Warning(kName, "service type " + Printable(type) + " is not browsed: TmdnsStartBrowse: " +
                                      StatusName(status) + ": " + StatusMeaning(status));
    });
    // Types are found through a query, hence the other function name in the message. If it cannot
    // start, no type would ever arrive, so the run fails.
    const TMDNS_Status status = types.Start();
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsStartQuery", status, StatusMeaning(status));
        return kExitFailure;
    }
    return watch.Run(o.seconds);
}

}  // namespace dovex
