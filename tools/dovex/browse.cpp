// dovex browse: finds the instances of a service type with TmdnsStartBrowse and prints a
// line per browse callback until "stop", SIGINT, SIGTERM or SIGHUP; then it stops the
// browse, whose last "removed" lines are printed before it exits.
#include <optional>
#include <sstream>

#include <boost/program_options.hpp>

#include "arguments.h"
#include "engine/api/tmdns.h"
#include "output.h"
#include "subcommands.h"
#include "watch.h"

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
         "service type, _name._tcp or _name._udp (a name of 1 to 15 characters), optionally followed by "
         ",SUBTYPE (or written SUBTYPE._sub._name._tcp)")
        ("interface", po::value<std::string>()->value_name("INDEX|NAME"), "interface index or name (default 0: all)")
        ("json", "one JSON object per line")
        ("help,h", "this text");
    return d;
}

// nullopt when --help was asked for (the text is printed).
std::optional<BrowseOptions> ParseOptions(const Arguments& args) {
    po::variables_map vm;
    if (!ParseCommandLine(args, Describe(), vm)) return std::nullopt;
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
    text << stateName << ": instance \"" << Printable(instanceText) << "\" type " << Printable(typeText)
         << " domain " << Printable(domainText) << " interface " << interfaceIndex << " handle " << handle;
    if (status != TMDNS_Success) text << " status " << StatusName(status);
    output->Event(object, text.str());
}

}  // namespace

int RunBrowse(const Arguments& args) {
    std::optional<BrowseOptions> parsed = ParseOptions(args);
    if (!parsed) return kExitOk;
    const BrowseOptions& o = *parsed;

    Output output(o.json);
    return RunWatch(kName, output,
                    {"TmdnsStartBrowse",
                     [&](uint64_t* handle) {
                         return TmdnsStartBrowse(handle, o.interfaceIndex, o.type.c_str(), nullptr, &OnBrowse, &output);
                     },
                     "TmdnsStopBrowse", &TmdnsStopBrowse});
}

}  // namespace dovex
