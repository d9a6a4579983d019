// dovex browse: finds the instances of a service type with TmdnsStartBrowse and prints a
// line per browse callback until "stop", SIGINT, SIGTERM or SIGHUP; then it stops the browse, whose
// last "removed" lines are printed before it exits.
#include <iostream>
#include <optional>
#include <sstream>

#include <boost/program_options.hpp>

#include "arguments.h"
#include "commands.h"
#include "engine/api/tmdns.h"
#include "output.h"
#include "session.h"
#include "signals.h"
#include "subcommands.h"

namespace po = boost::program_options;

namespace dovex {

namespace {

constexpr const char* kName = "browse";

struct BrowseOptions {
    std::string type;
    uint32_t interfaceIndex = 0;  // 0: every interface
    bool json = false;
};

po::options_description Describe() {
    po::options_description d(
        "Usage: dovex browse --type TYPE[,SUBTYPE] [--interface INDEX|NAME] [--json]\n"
        "Finds the instances of a service type (or of one of its subtypes) until \"stop\" on\n"
        "standard input, SIGINT, SIGTERM or SIGHUP. Prints one line per browse callback (--json:\n"
        "{\"event\":\"browse\",\"state\":\"added\"|\"removed\",\"instance\":...}).\n"
        "Options");
    d.add_options()
        ("type", po::value<std::string>()->required()->value_name("TYPE"),
         "service type, _name._tcp or _name._udp, optionally followed by ,SUBTYPE")
        ("interface", po::value<std::string>()->value_name("INDEX|NAME"), "interface index or name (default 0: all)")
        ("json", "one JSON object per line")
        ("help,h", "this text");
    return d;
}

// nullopt when --help was asked for (the text is printed).
std::optional<BrowseOptions> ParseOptions(const Arguments& args) {
    const po::options_description description = Describe();
    const std::optional<po::variables_map> parsed = ParseCommandLine(args, description);
    if (!parsed) return std::nullopt;
    const po::variables_map& vm = *parsed;
    BrowseOptions o;
    o.type = vm["type"].as<std::string>();
    if (vm.count("interface")) o.interfaceIndex = ParseInterface(vm["interface"].as<std::string>());
    o.json = vm.count("json") > 0;
    return o;
}

void OnBrowse(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
              const char* instance, const char* type, const char* domain, void* context) {
    auto* output = static_cast<Output*>(context);
    const char* stateName = state == Added ? "added" : "removed";
    const std::string instanceText = instance ? instance : "";
    const std::string typeText = type ? type : "";
    const std::string domainText = DomainText(domain);
    nlohmann::json object = {{"event", "browse"},      {"state", stateName},
                             {"instance", instanceText}, {"type", typeText},
                             {"domain", domainText},     {"interface", interfaceIndex},
                             {"handle", HandleJson(handle)}};
    if (status != TMDNS_Success) object["status"] = StatusName(status);
    std::ostringstream text;
    text << stateName << ": instance \"" << instanceText << "\" type " << typeText << " domain "
         << domainText << " interface " << interfaceIndex << " handle " << handle;
    if (status != TMDNS_Success) text << " status " << StatusName(status);
    output->Event(object, text.str());
}

}  // namespace

int RunBrowse(const Arguments& args) {
    std::optional<BrowseOptions> parsed = ParseOptions(args);
    if (!parsed) return kExitOk;
    const BrowseOptions& o = *parsed;

    Output output(o.json);
    StopSignals signals;  // before the engine's threads, so that they inherit the mask
    CommandLoop loop(signals, true);
    EngineSession session;
    TMDNS_Status status = session.Open();
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsInitialize", status, StatusMeaning(status));
        return kExitFailure;
    }
    uint64_t handle = 0;
    status = TmdnsStartBrowse(&handle, o.interfaceIndex, o.type.c_str(), nullptr, &OnBrowse, &output);
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsStartBrowse", status, StatusMeaning(status));
        return kExitFailure;
    }
    loop.Run(
        [&](const std::vector<std::string>& words) {
            if (words[0] == "stop") return false;
            output.Error(kName, "unknown command '" + words[0] + "' (commands: stop)");
            return true;
        },
        [] { return true; });

    // The stop queues a "removed" for every instance still known and returns once they
    // have been delivered; closing the session then lets the event thread go.
    status = TmdnsStopBrowse(handle);
    session.Close();
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsStopBrowse", status, StatusMeaning(status));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace dovex
