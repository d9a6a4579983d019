// dovex advertise: publishes one service instance with TmdnsStartAdvertise, prints a line
// per advertise callback, takes "txt" and "stop" commands from standard input, and on "stop",
// SIGINT, SIGTERM or SIGHUP withdraws the instance (the goodbye is sent) before it exits.
// Another host that claims this host's name is shown as a warning.
#include <atomic>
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
#include "txtdata.h"
#include "warnings.h"

namespace po = boost::program_options;

namespace dovex {

namespace {

constexpr const char* kName = "advertise";
// An SRV record cannot carry port 0, so an instance without a service of its own uses "discard".
constexpr uint16_t kDiscardPort = 9;

struct AdvertiseOptions {
    std::string type;
    std::optional<std::string> name;    // absent: the engine chooses the host's label
    std::optional<std::string> domain;  // absent: the engine's default ("local")
    uint16_t port = kDiscardPort;
    std::string interfaceText = "0";  // as given
    uint32_t interfaceIndex = 0;      // 0: every interface
    std::vector<std::string> txt;
    bool json = false;
};

po::options_description Describe() {
    po::options_description d(
        "Usage: dovex advertise --type TYPE [--name NAME] [--port PORT] [--txt KEY=VALUE]...\n"
        "                       [--interface NAME|INDEX] [--domain DOMAIN] [--json]\n"
        "Publishes one service instance until \"stop\", SIGINT, SIGTERM or SIGHUP; each of them\n"
        "sends the goodbye first. When standard input is not a terminal it takes commands, one\n"
        "per line, words split as by a shell: \"txt KEY=VALUE...\" replaces the TXT data (a \"txt\"\n"
        "line reports it, after \"added\"), \"stop\" withdraws the instance and exits. The end of\n"
        "standard input ends the commands, not the run.\n"
        "Prints one line per advertise callback (--json: {\"event\":\"advertise\",\"state\":...}).\n"
        "Options");
    d.add_options()
        ("type", po::value<std::string>()->required()->value_name("TYPE"),
         "service type, _name._tcp or _name._udp (a name of 1 to 15 characters), subtypes appended as "
         ",_sub1,_sub2 (or one as _sub1._sub._name._tcp)")
        ("name", po::value<std::string>()->value_name("NAME"),
         "instance name, at most 63 bytes (default: this host's); quote it when it has blanks")
        ("port", po::value<std::string>()->value_name("PORT"),
         "service port, 1-65535 (default 9, the discard port, for an instance that only makes itself known)")
        ("txt", po::value<std::vector<std::string>>()->value_name("KEY=VALUE")->composing(),
         "one TXT item: KEY=VALUE, KEY= (empty value) or KEY (boolean); a key is 1 or more printable "
         "ASCII characters other than '='; repeatable; at most about 1300 bytes in all");
    AddInterfaceOption(d);
    d.add_options()("domain", po::value<std::string>()->value_name("DOMAIN"), "domain (only \"local\" is served)");
    AddJsonAndHelpOptions(d, "one JSON object per line");
    return d;
}

// nullopt when --help was asked for (the text is printed). Every value the engine would
// refuse, cut or drop is a UsageError here.
std::optional<AdvertiseOptions> ParseOptions(const Arguments& args) {
    po::variables_map vm;
    if (!ParseCommandLine(args, Describe(), vm)) return std::nullopt;
    AdvertiseOptions o;
    o.type = vm["type"].as<std::string>();
    CheckServiceType("type", o.type, false);
    if (vm.count("name")) {
        o.name = vm["name"].as<std::string>();
        CheckLabel("name", *o.name);
    }
    if (vm.count("domain")) {
        o.domain = vm["domain"].as<std::string>();
        CheckDomain("domain", *o.domain);
    }
    if (vm.count("port")) o.port = ParsePort("port", vm["port"].as<std::string>());
    if (vm.count("interface")) {
        o.interfaceText = vm["interface"].as<std::string>();
        o.interfaceIndex = ParseInterface(o.interfaceText);
    }
    if (vm.count("txt")) o.txt = vm["txt"].as<std::vector<std::string>>();
    o.json = vm.count("json") > 0;
    return o;
}

// Why TmdnsStartAdvertise refused these options (the values were checked before).
std::string RefusalReason(TMDNS_Status status, const AdvertiseOptions& o) {
    if (status == TMDNS_UnknownInterface)
        return "the engine has no mDNS socket on interface " + o.interfaceText + " (index " +
               std::to_string(o.interfaceIndex) + "): it is down, loopback or has no usable address";
    return StatusMeaning(status);
}

// What the advertise callback shares with the main thread.
struct Advertisement {
    Output& output;
    CommandLoop& loop;                           // woken at the first "added", for held reports
    std::optional<std::string> requested;        // the name asked for, if one was (not "")
    std::atomic<bool> addedReported{false};      // an "added" was printed
    std::atomic<bool> removedAfterAdded{false};  // ... and a "removed" after the last one
};

void OnAdvertise(uint64_t handle, TMDNS_Status status, NotificationState state, const char* instance,
                 const char* type, const char* domain, void* context) {
    auto* ad = static_cast<Advertisement*>(context);
    const char* stateName = state == Added ? "added" : "removed";
    const std::string instanceText = instance ? instance : "";
    const std::string typeText = type ? type : "";
    const std::string domainText = DomainText(domain);
    nlohmann::json object = {{"event", "advertise"}, {"state", stateName},       {"instance", instanceText},
                             {"type", typeText},     {"domain", domainText},     {"handle", HandleJson(handle)}};
    std::ostringstream text;
    text << stateName << ": instance \"" << instanceText << "\" type " << typeText << " domain " << domainText
         << " handle " << handle;
    // After a rename (RFC 6762 section 9) the instance is not the name that was asked for.
    if (ad->requested && *ad->requested != instanceText) {
        object["requested"] = *ad->requested;
        text << " (renamed from \"" << *ad->requested << "\")";
    }
    if (status != TMDNS_Success) {
        object["status"] = StatusName(status);
        text << " status " << StatusName(status);
    }
    ad->output.Event(object, text.str());
    if (state == Added) {
        ad->removedAfterAdded = false;
        if (!ad->addedReported.exchange(true)) ad->loop.Wake();
    } else if (ad->addedReported) {
        ad->removedAfterAdded = true;
    }
}

// The line that reports new TXT data in use.
struct TxtReport {
    nlohmann::json object;
    std::string text;
};

// The "txt" command: new TXT data for the running advertisement; its report, or nothing after
// printing why the data were refused.
std::optional<TxtReport> UpdateTxt(Output& output, uint64_t handle, const std::string& type,
                                   const std::vector<std::string>& items) {
    std::string data;
    try {
        data = BuildTxtData(items);
        CheckTxtSize(data, type);
    } catch (const UsageError& e) {
        output.Error(kName, std::string("txt: ") + e.what());
        return std::nullopt;
    }
    TMDNS_Status status =
        TmdnsUpdateTextRecord(handle, static_cast<uint16_t>(data.size()), data.empty() ? nullptr : data.data());
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsUpdateTextRecord", status, StatusMeaning(status));
        return std::nullopt;
    }
    return TxtReport{{{"event", "txt"}, {"handle", HandleJson(handle)}, {"txt", items}},
                     "txt: updated handle " + std::to_string(handle) + " (" + std::to_string(items.size()) +
                         (items.size() == 1 ? " item)" : " items)")};
}

}  // namespace

int RunAdvertise(const Arguments& args) {
    std::optional<AdvertiseOptions> parsed = ParseOptions(args);
    if (!parsed) return kExitOk;
    const AdvertiseOptions& o = *parsed;
    const std::string txt = BuildTxtData(o.txt);
    CheckTxtSize(txt, o.type);

    Output output(o.json);
    EngineWarnings warnings(output, kName);
    StopSignals signals;  // before the engine's threads, so that they inherit the mask
    CommandLoop loop(signals, true);
    // An empty name asks for the engine's default (the host's label): nothing was renamed.
    Advertisement ad{output, loop, o.name && !o.name->empty() ? o.name : std::nullopt};
    EngineSession session;
    TMDNS_Status status = session.Open();
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsInitialize", status, StatusMeaning(status));
        return kExitFailure;
    }
    uint64_t handle = 0;
    status = TmdnsStartAdvertise(&handle, o.interfaceIndex, o.name ? o.name->c_str() : nullptr, o.type.c_str(),
                                 o.domain ? o.domain->c_str() : nullptr, o.port, static_cast<uint16_t>(txt.size()),
                                 txt.empty() ? nullptr : txt.data(), &OnAdvertise, &ad);
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsStartAdvertise", status, RefusalReason(status, o));
        return kExitFailure;
    }

    // A "txt" while the name is still being claimed is in use at once (the first announcement
    // carries it), but reported after "added", so that no update precedes the instance.
    std::vector<TxtReport> held;
    auto report = [&] {
        for (const TxtReport& r : held) output.Event(r.object, r.text);
        held.clear();
    };
    auto onCommand = [&](const std::vector<std::string>& words) {
        if (words[0] == "stop") return false;
        if (words[0] == "txt") {
            if (std::optional<TxtReport> r =
                    UpdateTxt(output, handle, o.type, std::vector<std::string>(words.begin() + 1, words.end())))
                held.push_back(std::move(*r));
            // "added" is printed before addedReported is set, so this line follows it.
            if (ad.addedReported) report();
        } else {
            output.Error(kName, "unknown command '" + words[0] + "' (commands: txt KEY=VALUE..., stop)");
        }
        return true;
    };
    auto onBadLine = [&](const std::string& reason) { output.Error(kName, "command not read: " + reason); };
    auto onWake = [&] {
        if (ad.addedReported) report();
        return true;
    };
    loop.Run(onCommand, onWake, nullptr, onBadLine);
    report();  // stopped before the instance was announced: the data were in use all the same

    // Withdraw: the stop runs the goodbye on the engine thread and returns after it; closing
    // the session then delivers the queued "removed" before the event thread ends.
    status = TmdnsStopAdvertise(handle);
    session.Close();
    if (status != TMDNS_Success) {
        output.Refused(kName, "TmdnsStopAdvertise", status, StatusMeaning(status));
        return kExitFailure;
    }
    if (ad.addedReported && !ad.removedAfterAdded) {
        output.Error(kName, "the advertisement was stopped but no 'removed' was reported");
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace dovex
