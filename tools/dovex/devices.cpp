// dovex devices: the public API end to end. It loads libMDNSDovex_Api.so with dlopen, as a
// host does, initializes it, registers a callback and the services, and prints the device
// table: once after --seconds, or on every callback with --watch. Standard input (when it
// is not a terminal) takes "name NAME", "version V", "service add ID...",
// "service remove ID..." and "stop"; "stop", SIGINT, SIGTERM and SIGHUP uninitialize cleanly.
// When the library reports that one of its bounds was reached, the text is shown as a warning
// on standard error.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "MDNSDovex_Api.h"
#include "arguments.h"
#include "commands.h"
#include "namefit.h"
#include "output.h"
#include "platform/module_path.h"
#include "signals.h"
#include "subcommands.h"

namespace po = boost::program_options;

namespace dovex {

namespace {

constexpr const char* kName = "devices";
// The versioned name, used for the copy beside the program and for the system's search alike.
constexpr const char* kLibrarySoname = "libMDNSDovex_Api.so.1";

// The checked options with their defaults. The seconds have no effect with watch, which sets no
// deadline.
struct DevicesOptions {
    unsigned int port = 0;
    std::string guid;  // empty: this machine's id
    std::string name;
    // When absent, the library is not told a version and its own default stands.
    std::optional<std::string> version;
    std::list<unsigned int> services;
    bool watch = false;
    unsigned int seconds = 3;
    bool json = false;
};

// Numbers are declared as strings and converted in ParseOptions, which refuses signs and trailing
// characters. The service option composes, so repeating it adds to the list.
po::options_description Describe() {
    po::options_description d(
        "Usage: dovex devices [--port P] [--guid G] [--name NAME] [--version V] [--service ID]...\n"
        "                     [--watch] [--seconds S] [--json]\n"
        "Loads libMDNSDovex_Api.so as a host does, advertises this machine with the given\n"
        "services and prints the table of discovered devices: once after S seconds, or on every\n"
        "callback with --watch (until \"stop\", SIGINT, SIGTERM or SIGHUP). When standard input\n"
        "is not a terminal it takes commands, one per line: \"name NAME\", \"version V\",\n"
        "\"service add ID...\", \"service remove ID...\", \"stop\".\n"
        "--json: one {\"event\":\"devices\",\"devices\":[...]} object per table.\n"
        "The library is looked for in ../lib next to dovex, then by the system's search path.\n"
        "Options");
    d.add_options()
        ("port", po::value<std::string>()->value_name("P"), "the host port advertised as \"P\", 0-65535 (default 0)")
        ("guid", po::value<std::string>()->value_name("G"), "machine GUID (default: from /etc/machine-id)")
        ("name", po::value<std::string>()->value_name("NAME"), "advertised name (\"AN\")")
        ("version", po::value<std::string>()->value_name("V"), "version name (\"V\"; default NonTarvoLite)")
        ("service", po::value<std::vector<std::string>>()->value_name("ID")->composing(),
         "a registered service id (99 to 105 are advertised as flags); repeatable")
        ("watch", "print the table on every callback until stopped")
        ("seconds", po::value<std::string>()->value_name("S"), "print once after S seconds (default 3)")
        ;
    AddJsonAndHelpOptions(d, "one JSON object per table");
    return d;
}

// Converts each value that was given and leaves the defaults for the rest. A bad number throws
// UsageError before the library is loaded.
std::optional<DevicesOptions> ParseOptions(const Arguments& args) {
    po::variables_map vm;
    if (!ParseCommandLine(args, Describe(), vm)) return std::nullopt;
    DevicesOptions o;
    // "P" carries a port number: what does not fit 16 bits is no port (as --port of advertise).
    if (vm.count("port")) o.port = ParseNumber<uint16_t>("port", vm["port"].as<std::string>());
    if (vm.count("guid")) o.guid = vm["guid"].as<std::string>();
    if (vm.count("name")) o.name = vm["name"].as<std::string>();
    if (vm.count("version")) o.version = vm["version"].as<std::string>();
    // The ids keep the order of the command line; one bad id refuses the whole command.
    if (vm.count("service"))
        for (const std::string& s : vm["service"].as<std::vector<std::string>>())
            o.services.push_back(ParseNumber<unsigned int>("service", s));
    o.watch = vm.count("watch") > 0;
    if (vm.count("seconds")) o.seconds = ParseNumber<unsigned int>("seconds", vm["seconds"].as<std::string>());
    o.json = vm.count("json") > 0;
    return o;
}

// The exports, looked up by name in the loaded library.
struct Library {
    // Owned by this struct. The pointers below are valid just while the handle is open.
    void* handle = nullptr;
    // decltype takes the type from the header without using the function, so these members need no
    // linking against the library. All are null until Load fills them.
    decltype(&Dovex_Initialize) initialize = nullptr;
    decltype(&Dovex_Uninitialize) uninitialize = nullptr;
    decltype(&Dovex_RegisterCallback) registerCallback = nullptr;
    decltype(&Dovex_DeregisterCallback) deregisterCallback = nullptr;
    decltype(&Dovex_GetDiscoveredDevices) getDevices = nullptr;
    decltype(&Dovex_RegisterService) registerService = nullptr;
    decltype(&Dovex_DeregisterService) deregisterService = nullptr;
    decltype(&Dovex_UpdateAdvertisedName) updateName = nullptr;
    decltype(&Dovex_UpdateVersionName) updateVersion = nullptr;

    // Also covers a Load that opened the library and then threw on a missing export.
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }

    // Throws std::runtime_error with dlerror's text.
    void Load() {
        std::string tried;
        // A program at /opt/x/bin/dovex looks in /opt/x/bin/../lib first. If its own path is
        // unknown, this step is skipped.
        if (auto exe = platform::ModuleFileName()) {
            const std::string dir = exe->substr(0, exe->rfind('/'));
            const std::string path = dir + "/../lib/" + kLibrarySoname;
            // RTLD_NOW resolves the library's functions at once, so an unresolved one fails here
            // and not in a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
            // afterwards.
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) tried = dlerror();
        }
        if (handle == nullptr) handle = dlopen(kLibrarySoname, RTLD_NOW | RTLD_LOCAL);
        // The message carries the loader's text for the second attempt, the one by search path.
        if (handle == nullptr) throw std::runtime_error(std::string("cannot load the library: ") + dlerror());
        // Each Find throws when the name is absent, so after Load returns no pointer is null and
        // the callers need no check.
        Find(initialize, "Dovex_Initialize");
        Find(uninitialize, "Dovex_Uninitialize");
        Find(registerCallback, "Dovex_RegisterCallback");
        Find(deregisterCallback, "Dovex_DeregisterCallback");
        Find(getDevices, "Dovex_GetDiscoveredDevices");
        Find(registerService, "Dovex_RegisterService");
        Find(deregisterService, "Dovex_DeregisterService");
        Find(updateName, "Dovex_UpdateAdvertisedName");
        Find(updateVersion, "Dovex_UpdateVersionName");
    }

    // F is deduced from the member being filled. dlsym knows no types, so the name has to be that
    // of the function the member's type was taken from.
    template <typename F>
    void Find(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (f == nullptr) throw std::runtime_error(std::string("the library has no ") + name);
    }
};

// One device as JSON, the form that is printed with --json and that DeviceTable reads.
nlohmann::json DeviceJson(const DovexDevice& d) {
    // Sorted as text, "105" would come before "99"; as numbers 99 comes first. The set also drops
    // duplicates, and the ids go back to strings below.
    std::set<unsigned long> ids;  // numeric order
    for (const std::string& s : d.registeredServices) ids.insert(std::stoul(s));
    nlohmann::json services = nlohmann::json::array();
    for (unsigned long id : ids) services.push_back(std::to_string(id));
    // Started as an explicit object, as the services are as an array, so a device without any
    // shows {} and [] instead of null.
    nlohmann::json addresses = nlohmann::json::object();
    for (const auto& [mac, ip] : d.addresses) addresses[mac] = ip;
    return {{"present", d.present}, {"name", d.name},   {"advertised_name", d.advertisedName},
            {"version", d.version}, {"guid", d.machineGuid}, {"port", d.port},
            {"services", services}, {"addresses", addresses}};
}

// Made from the JSON rather than from the devices, so both outputs show the same data in the same
// order. Each key read here must be one that DeviceJson writes, since a const JSON object does not
// create missing keys.
std::string DeviceTable(const nlohmann::json& devices) {
    std::ostringstream out;
    out << devices.size() << (devices.size() == 1 ? " device" : " devices") << "\n";
    for (const nlohmann::json& d : devices) {
        std::string services, addresses;
        for (const auto& s : d["services"]) services += (services.empty() ? "" : ",") + s.get<std::string>();
        for (const auto& [mac, ip] : d["addresses"].items())
            addresses += (addresses.empty() ? "" : " ") + Printable(mac) + "=" + Printable(ip.get<std::string>());
        // "absent " carries a blank to match the width of "present" and keep the columns aligned.
        out << "  " << (d["present"].get<bool>() ? "present" : "absent ") << "  " << Printable(d["name"].get<std::string>())
            << "  \"" << Printable(d["advertised_name"].get<std::string>()) << "\"  version "
            << Printable(d["version"].get<std::string>()) << "  guid " << Printable(d["guid"].get<std::string>())
            << "  port " << d["port"].get<uint32_t>() << "  services ["
            << services << "]  " << addresses << "\n";
    }
    std::string text = out.str();
    // The count line is written even for no devices, so the text is not empty here.
    text.pop_back();  // Output adds the line end
    return text;
}

// The way from library threads to the main loop, as the observer below is a plain function with no
// context. It is null until the library is initialized and again after it is uninitialized; both
// users test for that.
std::atomic<CommandLoop*> g_loop{nullptr};

// The library's bound reports, kept until the main loop shows them.
std::mutex g_boundReportsLock;
std::vector<std::string> g_boundReports;  // guarded by g_boundReportsLock

// Takes the queue by swapping under the lock and prints after releasing it, so a library thread
// adding a report does not wait for the output.
void ShowBoundReports(Output& output) {
    std::vector<std::string> reports;
    {
        std::lock_guard<std::mutex> hold(g_boundReportsLock);
        reports.swap(g_boundReports);
    }
    for (const std::string& text : reports) output.Warning(kName, "the library reached a bound: " + text);
}

// Wakes the loop and does no more, which leaves fetching and printing the table to the main
// thread. Several changes in quick succession may end in one wake-up and one table.
void OnDevicesChanged(uint32_t eventCode, void* context) {
    if (eventCode != DOVEX_EVENT_DEVICES_CHANGED) return;
    if (CommandLoop* loop = g_loop.load()) loop->Wake();
}

// The ids of a "service add|remove ID..." command.
std::list<unsigned int> ServiceIds(const std::vector<std::string>& words) {
    std::list<unsigned int> ids;
    // Words 0 and 1 are "service" and the verb. The list is complete before the library is called,
    // so "service add 99 x" changes nothing.
    for (size_t i = 2; i < words.size(); ++i) {
        const std::optional<unsigned int> id = ReadNumber<unsigned int>(words[i]);
        if (!id)
            throw UsageError("service " + words[1] + ": '" + words[i] + "' is no service id (a number from 0 to " +
                             std::to_string(std::numeric_limits<unsigned int>::max()) + ")");
        ids.push_back(*id);
    }
    return ids;
}

// Added to each command error as a reminder of what is accepted.
constexpr const char* kCommands = "commands: name NAME, version V, service add|remove ID..., stop";

}  // namespace

// Sets up in a fixed order: signals, loop, library, version, initialize, loop pointer, callback,
// services. After the loop ends, the callback and the library are taken down before the loop
// pointer is cleared.
int RunDevices(const Arguments& args) {
    std::optional<DevicesOptions> parsed = ParseOptions(args);
    if (!parsed) return kExitOk;
    DevicesOptions& o = *parsed;

    Output output(o.json);
    StopSignals signals;  // before the library starts threads, so that they inherit the mask
    CommandLoop loop(signals, true);
    // Declared after the loop, so it is destroyed, and the library closed, while the loop still
    // exists.
    Library lib;
    try {
        lib.Load();
    } catch (const std::exception& e) {
        // Reached when the library cannot be opened and also when one of its exports is missing.
        output.Error(kName, e.what());
        return kExitFailure;
    }
    // Gets the same values the library is given, so later changes by command have to be passed on
    // to it as well.
    NameFitWarning nameFit(output, kName, o.guid, o.port, o.name, o.version.value_or(""));
    // Set before initialize, so the library has the version when it starts.
    if (o.version) lib.updateVersion(*o.version);
    // Nothing is registered yet, so a failure returns without uninitializing; the destructors
    // close what was opened.
    if (int r = lib.initialize(o.port, o.guid, o.name); r != DOVEX_RESULT_OK) {
        output.Error(kName, "Dovex_Initialize returned " + std::to_string(r));
        return kExitFailure;
    }
    // Set before the callback is registered, so its first call finds the loop. A bound reported
    // during initialize wakes nobody and waits in the queue for the next wake-up or the end of the
    // run.
    g_loop = &loop;
    DovexCallbackRegistration registration{&OnDevicesChanged, nullptr};
    lib.registerCallback(&registration);
    lib.registerService(o.services);

    // Takes the current devices from the library on each call and keeps nothing between tables.
    auto printTable = [&] {
        std::vector<DovexDevice> devices;
        lib.getDevices(devices);
        nlohmann::json list = nlohmann::json::array();
        for (const DovexDevice& d : devices) list.push_back(DeviceJson(d));
        output.Event({{"event", "devices"}, {"devices", list}}, DeviceTable(list));
    };

    // Returns false for "stop" alone. CommandLoop hands over non-empty word lists, so words[0]
    // exists.
    auto onCommand = [&](const std::vector<std::string>& words) {
        try {
            const std::string& command = words[0];
            if (command == "stop") return false;
            if (command == "name") {
                if (words.size() < 2) throw UsageError("name needs the new NAME");
                std::string name = words[1];
                // The words are joined with one blank each, so name My   Box gives "My Box";
                // quotes keep a longer run of blanks.
                for (size_t i = 2; i < words.size(); ++i) name += " " + words[i];
                lib.updateName(name);
                nameFit.SetName(name);
            } else if (command == "version") {
                // Unlike name, extra words are refused here instead of joined.
                if (words.size() != 2) throw UsageError("version needs one word V (quote it when it has blanks)");
                lib.updateVersion(words[1]);
                nameFit.SetVersion(words[1]);
            } else if (command == "service") {
                // The count is tested first, so words[1] is read just when it exists.
                if (words.size() < 3 || (words[1] != "add" && words[1] != "remove"))
                    throw UsageError("service needs add or remove and one or more ids");
                std::list<unsigned int> ids = ServiceIds(words);
                if (words[1] == "add") {
                    lib.registerService(ids);
                } else {
                    lib.deregisterService(ids);
                }
            } else {
                throw UsageError("unknown command '" + command + "'");
            }
        } catch (const UsageError& e) {
            // Caught inside the handler, so a mistyped command is reported and the run goes on.
            output.Error(kName, std::string(e.what()) + " (" + kCommands + ")");
        }
        return true;
    };
    // Without --watch the table is printed once, when the time is up.
    if (!o.watch) loop.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds));
    auto onWake = [&] {
        // A wake-up does not say whether devices changed or a bound was reached, so both are
        // served. With --watch a bound report therefore prints a table too.
        ShowBoundReports(output);
        if (o.watch) printTable();
        return true;
    };
    // The closing table belongs to the deadline; a run ended early by a signal or "stop" prints
    // none here.
    if (loop.Run(onCommand, onWake) == CommandLoop::End::Deadline) printTable();

    // The callback goes first, so the shutdown prompts no more table wake-ups. The loop pointer
    // stays set until uninitialize returns, because the library may still report a bound
    // meanwhile.
    lib.deregisterCallback(&OnDevicesChanged);
    const int result = lib.uninitialize();
    g_loop = nullptr;
    // The loop no longer runs, so reports queued since its last wake-up are shown here or not at
    // all.
    ShowBoundReports(output);
    if (result != DOVEX_RESULT_OK) {
        output.Error(kName, "Dovex_Uninitialize returned " + std::to_string(result));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace dovex

// The library's bound observer (platform/bound_observer.h): it finds this function by name,
// which the link exports (tools/CMakeLists.txt). Called on a library thread that may hold the
// library's locks, so it only queues the text and wakes the main loop. Each bound is
// reported once, so the queue stays short.
extern "C" __attribute__((visibility("default"))) void TmdnsBoundReached(const char* text) {
    // No exception may pass into the library that makes this call, so everything that can throw
    // stays inside the try.
    try {
        std::lock_guard<std::mutex> hold(dovex::g_boundReportsLock);
        // The text is copied into a string, so the pointer need not stay valid after the call.
        dovex::g_boundReports.emplace_back(text);
    } catch (...) {
        return;  // out of memory: the warning is lost, the library goes on
    }
    // The queue's lock was released with the try block, so the main loop can take the report at
    // once. Without a loop the text stays queued.
    if (dovex::CommandLoop* loop = dovex::g_loop.load()) loop->Wake();
}
