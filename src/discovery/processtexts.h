#pragma once
// The three process-wide texts of the library: machine GUID, advertised name and version
// name. They outlive the facade; the advertiser reads them on its own thread, so every read
// and write is serialized by one lock of their own.
#include <string>

namespace discovery {

// The stored GUID; when it is empty, this machine's id (lower case) is read, stored and
// returned (empty when the machine has none).
std::string MachineGuid();
void SetMachineGuid(const std::string& guid);

std::string AdvertisedName();
void SetAdvertisedName(const std::string& name);

// The stored version name (may be empty; the advertiser sends "NonTarvoLite" then).
std::string VersionName();
void SetVersionName(const std::string& version);

}  // namespace discovery
