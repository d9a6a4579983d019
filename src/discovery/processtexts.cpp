#include "discovery/processtexts.h"

#include <algorithm>
#include <cctype>
#include "platform/host_identity.h"
#include "platform/mutex.h"

namespace discovery {

namespace {

// A leaf of the lock order: nothing is called while it is held.
struct Texts {
    platform::Mutex lock;
    std::string machineGuid GUARDED_BY(lock);
    std::string advertisedName GUARDED_BY(lock);
    std::string versionName GUARDED_BY(lock);
};

// Made by the first facade; destroyed with the library's other static objects, after the
// library's shutdown has stopped every thread that reads it.
Texts& State() {
    static Texts texts;
    return texts;
}

std::string Get(std::string Texts::*text) {
    Texts& t = State();
    platform::MutexLock hold(t.lock);
    return t.*text;
}

void Set(std::string Texts::*text, const std::string& value) {
    Texts& t = State();
    platform::MutexLock hold(t.lock);
    t.*text = value;
}

}  // namespace

std::string MachineGuid() {
    Texts& t = State();
    platform::MutexLock hold(t.lock);
    if (t.machineGuid.empty()) {
        std::string id = platform::MachineGuid();
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        t.machineGuid = id;
    }
    return t.machineGuid;
}

void SetMachineGuid(const std::string& guid) { Set(&Texts::machineGuid, guid); }
std::string AdvertisedName() { return Get(&Texts::advertisedName); }
void SetAdvertisedName(const std::string& name) { Set(&Texts::advertisedName, name); }
std::string VersionName() { return Get(&Texts::versionName); }
void SetVersionName(const std::string& version) { Set(&Texts::versionName, version); }

}  // namespace discovery
