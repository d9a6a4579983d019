/*
 * Lists the service types that PTR answers name and passes each new browsable one to the callback.
 * Start opens one query, whose events reach OnRecord through the Watch. There _known decides what
 * is printed, per type and interface, while _handled decides what is browsed, once per type for
 * the life of the object.
 */
#include "servicetypes.h"

#include "engine/dns/dnsrecord.h"
#include "engine/dns/servicetype.h"
#include "rdata.h"

namespace dovex {

namespace {

constexpr const char* kEnumerationName = "_services._dns-sd._udp.local";  // RFC 6763 section 9

}  // namespace

ServiceTypes::ServiceTypes(Watch& watch, uint32_t interfaceIndex, NewType onNewType)
    : _watch(watch), _interfaceIndex(interfaceIndex), _onNewType(std::move(onNewType)) {}

TMDNS_Status ServiceTypes::Start() {
    // The id is not kept: the query runs until the Watch stops everything. Its handler holds this,
    // so the object must outlive event delivery.
    Watch::OperationId id = 0;
    return _watch.StartQuery(
        _interfaceIndex, kEnumerationName, tmdns::dnstype::PTR, [this](const QueryEvent& e) { OnRecord(e); }, &id);
}

void ServiceTypes::OnRecord(const QueryEvent& e) {
    // The PTR's target names a type: "_name._tcp" and the domain (RFC 6763 section 9). A
    // target of another shape is still listed as it is, but never browsed.
    const std::optional<std::vector<std::string>> labels = ReadLabels(e.rdata);
    if (!labels || labels->empty()) return;
    std::string type;
    // The last label is the domain and the rest the type: "_http", "_tcp", "local" give
    // "_http._tcp" and "local".
    for (size_t i = 0; i + 1 < labels->size(); ++i) type += (i ? "." : "") + (*labels)[i];
    const std::string& domain = labels->back();
    const bool added = e.state == Added;
    std::set<uint32_t>& interfaces = _known[type];
    // A repeated add, or the removal of a type not known on that interface, changes nothing and
    // prints nothing.
    if (added ? !interfaces.insert(e.interfaceIndex).second : interfaces.erase(e.interfaceIndex) == 0) return;
    // The reference interfaces dangles after this erase and must not be used below.
    if (interfaces.empty()) _known.erase(type);

    const char* state = added ? "added" : "removed";
    _watch.output().Event({{"event", "type"}, {"state", state}, {"type", type}, {"domain", domain},
                           {"interface", e.interfaceIndex}},
                          std::string("type ") + state + ": " + Printable(type) + " domain " + Printable(domain) +
                              " interface " + std::to_string(e.interfaceIndex));
    // Removal leaves _handled alone, so a type that goes and returns, or turns up on a second
    // interface, is not handed on again.
    if (!added || _handled.count(type) != 0) return;
    if (_handled.size() >= kMaxHandledTypes) {
        if (!_warnedFull)
            _watch.output().Warning(_watch.subcommand(), "more than " + std::to_string(kMaxHandledTypes) +
                                                             " service types: the others are listed, not browsed");
        _warnedFull = true;
        return;
    }
    // Recorded before the shape is checked, so an unusable type is warned about once and also
    // counts towards the limit.
    _handled.insert(type);
    if (labels->size() != 3 || domain != "local" || !tmdns::IsValidServiceType(type)) {
        _watch.output().Warning(_watch.subcommand(), "service type \"" + Printable(type) + "\" in domain \"" +
                                                         Printable(domain) + "\" is not browsed: the engine does not take it");
        return;
    }
    _onNewType(type);
}

}  // namespace dovex
