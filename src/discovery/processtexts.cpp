#include "discovery/processtexts.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/host_identity.h"

namespace discovery {

namespace {

struct Texts {
    std::mutex lock;
    std::string machineGuid;
    std::string advertisedName;
    std::string versionName;
};

// Made by the first facade; destroyed with the library's other static objects, after the
// library's shutdown has stopped every thread that reads it.
Texts& State() {
    static Texts texts;
    return texts;
}

}  // namespace

std::string MachineGuid() {
    Texts& t = State();
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.machineGuid.empty()) {
        std::string id = platform::MachineGuid();
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        t.machineGuid = id;
    }
    return t.machineGuid;
}

void SetMachineGuid(const std::string& guid) {
    Texts& t = State();
    std::lock_guard<std::mutex> hold(t.lock);
    t.machineGuid = guid;
}

std::string AdvertisedName() {
    Texts& t = State();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.advertisedName;
}

void SetAdvertisedName(const std::string& name) {
    Texts& t = State();
    std::lock_guard<std::mutex> hold(t.lock);
    t.advertisedName = name;
}

std::string VersionName() {
    Texts& t = State();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.versionName;
}

void SetVersionName(const std::string& version) {
    Texts& t = State();
    std::lock_guard<std::mutex> hold(t.lock);
    t.versionName = version;
}

}  // namespace discovery
