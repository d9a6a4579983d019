// A host program that knows the library only through dlopen and the eleven exports.
//   api_host LIBRARY GUID NAME PEERS
// It checks the results of the exports around initialization, waits until PEERS other
// machines are listed as present (twice: before and after a full uninitialize), calls the
// exports from several threads and from inside the callback, and finally unloads the library
// while it is still browsing. Built with LeakSanitizer, it then checks that nothing the
// library allocated outlives the unload. Each step prints one line "ok: ..." or "FAIL: ...";
// the exit status is the number of failures (capped at 100).
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MDNSDovex_Api.h"

// LeakSanitizer's interface, present only in a sanitized build.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

struct Api {
    decltype(&Dovex_Initialize) initialize;
    decltype(&Dovex_Uninitialize) uninitialize;
    decltype(&Dovex_RegisterCallback) registerCallback;
    decltype(&Dovex_DeregisterCallback) deregisterCallback;
    decltype(&Dovex_GetDiscoveredDevices) getDevices;
    decltype(&Dovex_RegisterService) registerService;
    decltype(&Dovex_DeregisterService) deregisterService;
    decltype(&Dovex_UpdateAdvertisedName) updateName;
    decltype(&Dovex_UpdateVersionName) updateVersion;
    decltype(&Dovex_GetAdvertisedName) getName;
    decltype(&MyFunc) myFunc;
};

int g_failures = 0;
Api g_api;
std::atomic<int> g_callbacks{0};
std::atomic<int> g_devicesFromCallback{-1};

void Check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

template <typename F>
void Find(void* lib, F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (f == nullptr) {
        std::printf("FAIL: no export %s\n", name);
        std::exit(100);
    }
}

void OnChange(uint32_t code, void* context) {
    if (code != DOVEX_EVENT_DEVICES_CHANGED || context != &g_callbacks) return;
    ++g_callbacks;
    // The callback runs with no library lock held: an export called from it must not deadlock.
    std::vector<DovexDevice> devices;
    if (g_api.getDevices(devices) == DOVEX_RESULT_OK) g_devicesFromCallback = static_cast<int>(devices.size());
}

// Ends and restarts the library from inside its own callback, once.
std::atomic<bool> g_restartClaimed{false}, g_restartDone{false};
std::atomic<int> g_uninitInCallback{-1}, g_initInCallback{-1};
std::string g_guid, g_name;

void OnChangeRestart(uint32_t code, void*) {
    if (code != DOVEX_EVENT_DEVICES_CHANGED || g_restartClaimed.exchange(true)) return;
    g_uninitInCallback = g_api.uninitialize();
    g_initInCallback = g_api.initialize(4242, g_guid, g_name);
    g_restartDone = true;
}

// Calls step(thread, iteration) in a loop from four threads at once for a while, then joins them.
void FromFourThreads(std::chrono::seconds duration, const std::function<void(int, int)>& step) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &stop, &step] {
            for (int i = 0; !stop; ++i) step(t, i);
        });
    std::this_thread::sleep_for(duration);
    stop = true;
    for (std::thread& t : threads) t.join();
}

int PresentPeers() {
    std::vector<DovexDevice> devices;
    g_api.getDevices(devices);
    int present = 0;
    for (const DovexDevice& d : devices) present += d.present ? 1 : 0;
    return present;
}

bool WaitForPeers(int peers, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (PresentPeers() >= peers) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

int ThreadCount() { return static_cast<int>(ThreadIds().size()); }

// The names of the threads that are not among `before` (the host's own), sorted.
std::string ThreadNamesSince(const std::set<std::string>& before) {
    std::multiset<std::string> names;
    for (const std::string& id : ThreadIds()) {
        if (before.count(id) != 0) continue;
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: api_host LIBRARY GUID NAME PEERS\n");
        return 100;
    }
    const std::string guid = argv[2], name = argv[3];
    const int peers = std::atoi(argv[4]);
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::printf("FAIL: dlopen: %s\n", dlerror());
        return 100;
    }
    // A leak report after dlclose cannot name the unmapped library's functions: its load
    // address turns the report's addresses into offsets for addr2line.
    if (link_map* map = nullptr; dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        std::printf("library loaded at 0x%lx\n", static_cast<unsigned long>(map->l_addr));
    }
    Find(lib, g_api.initialize, "Dovex_Initialize");
    Find(lib, g_api.uninitialize, "Dovex_Uninitialize");
    Find(lib, g_api.registerCallback, "Dovex_RegisterCallback");
    Find(lib, g_api.deregisterCallback, "Dovex_DeregisterCallback");
    Find(lib, g_api.getDevices, "Dovex_GetDiscoveredDevices");
    Find(lib, g_api.registerService, "Dovex_RegisterService");
    Find(lib, g_api.deregisterService, "Dovex_DeregisterService");
    Find(lib, g_api.updateName, "Dovex_UpdateAdvertisedName");
    Find(lib, g_api.updateVersion, "Dovex_UpdateVersionName");
    Find(lib, g_api.getName, "Dovex_GetAdvertisedName");
    Find(lib, g_api.myFunc, "MyFunc");
    // A sanitizer may start a thread of its own with the process's first thread (the
    // ThreadSanitizer's background thread): started now, it counts as the host's.
    std::thread([] {}).join();
    const std::set<std::string> hostThreads = ThreadIds();
    const int baseThreads = static_cast<int>(hostThreads.size());

    Check(g_api.myFunc() == 0, "MyFunc returns 0");
    Check(g_api.uninitialize() == DOVEX_RESULT_NOT_INITIALIZED, "Dovex_Uninitialize before initialize returns 1");
    std::vector<DovexDevice> none;
    Check(g_api.getDevices(none) == DOVEX_RESULT_NOT_INITIALIZED, "Dovex_GetDiscoveredDevices before initialize returns 1");
    DovexCallbackRegistration registration{&OnChange, &g_callbacks};
    Check(g_api.registerCallback(nullptr) == DOVEX_RESULT_NOT_INITIALIZED, "null registration before initialize returns 1");
    g_api.updateName("stored");
    std::string stored;
    g_api.getName(stored);
    Check(stored == "stored", "Dovex_UpdateAdvertisedName before initialize only stores the name");

    Check(g_api.initialize(4242, guid, name) == DOVEX_RESULT_OK, "Dovex_Initialize returns 0");
    Check(g_api.initialize(1, "other", "other") == DOVEX_RESULT_NOT_INITIALIZED, "a second Dovex_Initialize returns 1");
    std::string current;
    g_api.getName(current);
    Check(current == name, "the initialize's name replaces the stored one");
    Check(g_api.registerCallback(nullptr) == DOVEX_RESULT_REFUSED, "null registration returns 0x80045202");
    Check(g_api.registerCallback(&registration) == DOVEX_RESULT_OK, "Dovex_RegisterCallback returns 0");
    std::list<unsigned int> services{100, 101};
    Check(g_api.registerService(services) == DOVEX_RESULT_OK, "Dovex_RegisterService returns 0");
    Check(WaitForPeers(peers, 20), "all peers listed as present");
    // The running library's threads, by name, for the test to compare with the documented list.
    std::printf("library threads: %s\n", ThreadNamesSince(hostThreads).c_str());
    Check(g_callbacks.load() > 0, "the callback was called with 0xABCD");
    Check(g_devicesFromCallback.load() >= 0, "Dovex_GetDiscoveredDevices works from inside the callback");

    // Several threads at once, in any order, while the library runs.
    FromFourThreads(std::chrono::seconds(2), [](int t, int i) {
        std::list<unsigned int> ids{static_cast<unsigned int>(99 + t)};
        std::vector<DovexDevice> devices;
        switch ((i + t) % 6) {
            case 0: g_api.getDevices(devices); break;
            case 1: g_api.registerService(ids); break;
            case 2: g_api.deregisterService(ids); break;
            case 3: g_api.updateName("busy " + std::to_string(t)); break;
            case 4: g_api.updateVersion("v" + std::to_string(i)); break;
            default: {
                std::string n;
                g_api.getName(n);
            }
        }
    });
    Check(true, "exports from four threads at once returned");

    Check(g_api.uninitialize() == DOVEX_RESULT_OK, "Dovex_Uninitialize returns 0");
    Check(g_api.uninitialize() == DOVEX_RESULT_NOT_INITIALIZED, "a second Dovex_Uninitialize returns 1");
    Check(g_api.initialize(4242, guid, name) == DOVEX_RESULT_OK, "Dovex_Initialize again returns 0");
    Check(g_api.registerCallback(&registration) == DOVEX_RESULT_OK, "the callback registered again");
    std::list<unsigned int> again{100};
    g_api.registerService(again);
    Check(WaitForPeers(peers, 20), "all peers listed again after a new initialize");

    // Uninitialize and initialize from inside the callback, then every export from several
    // threads at once, initialize and uninitialize among them.
    g_guid = guid;
    g_name = name;
    DovexCallbackRegistration restart{&OnChangeRestart, nullptr};
    g_api.uninitialize();
    g_api.initialize(4242, guid, name);
    g_api.registerCallback(&restart);  // the new browse finds the peers: events follow
    for (int i = 0; i < 200 && !g_restartDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Check(g_restartDone.load(), "the callback ran Dovex_Uninitialize and Dovex_Initialize and they returned");
    Check(g_uninitInCallback.load() == DOVEX_RESULT_OK && g_initInCallback.load() == DOVEX_RESULT_OK,
          "Dovex_Uninitialize and Dovex_Initialize from inside the callback return 0 (" +
              std::to_string(g_uninitInCallback.load()) + ", " + std::to_string(g_initInCallback.load()) + ")");
    FromFourThreads(std::chrono::seconds(3), [&guid, &name, &registration](int t, int i) {
        std::list<unsigned int> ids{static_cast<unsigned int>(99 + t)};
        std::vector<DovexDevice> devices;
        switch ((i + t) % 7) {
            case 0: g_api.initialize(4242, guid, name); break;
            case 1: g_api.getDevices(devices); break;
            case 2: g_api.registerCallback(&registration); break;
            case 3: g_api.registerService(ids); break;
            case 4: g_api.deregisterCallback(&OnChange); break;
            case 5: g_api.uninitialize(); break;
            default: g_api.updateName("racing " + std::to_string(t));
        }
    });
    Check(true, "initialize, uninitialize and the other exports from four threads at once returned");
    g_api.initialize(4242, guid, name);
    g_api.registerCallback(&registration);
    g_api.registerService(again);
    Check(WaitForPeers(peers, 20), "all peers listed after the racing threads");

    // Unload while browsing: the library stops and joins every thread it started.
    Check(dlclose(lib) == 0, "dlclose while the browse runs");
    const int left = ThreadCount();
    Check(left <= baseThreads, "no thread of the library is left after dlclose (" + std::to_string(left) +
                                   " threads, " + std::to_string(baseThreads) + " before loading)");
    // Once the shared object is unmapped, whatever it still owned is unreachable: the leak
    // check reports it (with its allocation stacks on stderr).
    if (__lsan_do_recoverable_leak_check != nullptr) {
        Check(__lsan_do_recoverable_leak_check() == 0, "nothing the library allocated is left after dlclose");
    }
    return g_failures > 100 ? 100 : g_failures;
}
