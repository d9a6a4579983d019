#include "namefit.h"

#include <iterator>

#include "api/serviceapi.h"
#include "discovery/advertisementtxt.h"
#include "platform/host_identity.h"

namespace dovex {

NameFitWarning::NameFitWarning(Output& output, std::string subcommand, std::string guid, unsigned int port,
                               std::string name, std::string version)
    : _output(output),
      _subcommand(std::move(subcommand)),
      _guid(std::move(guid)),
      _port(port),
      _name(std::move(name)),
      _version(std::move(version)) {
    if (_guid.empty()) _guid = platform::MachineGuid();
    Check();
}

void NameFitWarning::SetName(const std::string& name) {
    _name = name;
    Check();
}

void NameFitWarning::SetVersion(const std::string& version) {
    _version = version;
    Check();
}

void NameFitWarning::Check() {
    discovery::AdvertisementTexts given;
    given.advertisedName = _name;
    given.versionName = _version.empty() ? discovery::kDefaultVersionName : _version;  // what V carries
    given.machineGuid = _guid;
    given.hostPort = _port;
    given.addresses = discovery::CollectLocalAddressRecords();
    given.serviceFlags.assign(std::size(api::kKnownServices), '`');  // one flag per known service
    const discovery::AdvertisementTexts sent = discovery::FitToTxtRecord(given);
    if (!discovery::NameOrVersionCut(given, sent)) return;
    std::string cuts;
    auto add = [&](const char* what, size_t from, size_t to) {
        if (to == from) return;
        cuts += (cuts.empty() ? "" : ", ") + std::string(what) + " cut from " + std::to_string(from) + " to " +
                std::to_string(to) + " bytes";
    };
    add("the advertised name", given.advertisedName.size(), sent.advertisedName.size());
    add("the version", given.versionName.size(), sent.versionName.size());
    _output.Warning(_subcommand, "peers see " + cuts +
                                     " (a TXT item holds at most 255 bytes, and G, P, the MI items and S take their "
                                     "room in the TXT record first)");
}

}  // namespace dovex
