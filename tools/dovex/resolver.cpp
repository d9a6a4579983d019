/*
 * Turns browse events into record queries and their answers into "resolved" and "updated" lines.
 * OnBrowse starts or forgets a Resolution; TXT and SRV answers arrive in OnInstanceRecord, and the
 * newest SRV decides through FollowTarget which host's addresses are asked for. Each accepted
 * answer ends in Report, which decides whether there is enough, and anything new, to print. The
 * query callbacks carry the key and look the Resolution up again, because it may have been erased
 * since.
 */
#include "resolver.h"

#include <algorithm>
#include <sstream>

#include "engine/dns/dnsrecord.h"
#include "engine/query/querynames.h"

namespace dovex {

namespace {

// Keeps `value` as the newest of `list` (Added) or drops one copy of it (Removed).
template <typename T>
void Update(std::vector<T>& list, NotificationState state, const T& value) {
    // An equal value is taken out first in both cases, so the list holds no duplicates: adding a
    // to [a, b] gives [b, a]. Removing the newest value makes the one before it current again.
    auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end()) list.erase(it);
    if (state == Added) list.push_back(value);
}

}  // namespace

Resolver::Resolver(Watch& watch) : _watch(watch) {}

void Resolver::OnBrowse(const BrowseEvent& e) {
    // The interface is part of the key, so an instance seen on two interfaces is resolved twice,
    // independently.
    const Key key{e.interfaceIndex, e.instance, e.type, e.domain};
    if (e.state == Added) {
        if (_resolutions.count(key) == 0) Start(key);
    } else {
        Forget(key);
    }
}

void Resolver::Start(const Key& key) {
    const auto& [interfaceIndex, instance, type, domain] = key;
    if (_resolutions.size() >= kMaxResolutions) {
        if (!_warnedFull)
            _watch.output().Warning(_watch.subcommand(), "more than " + std::to_string(kMaxResolutions) +
                                                             " instances at once: the others are listed, not resolved");
        _warnedFull = true;
        return;
    }
    // The entry exists before its queries start, so that Forget can undo a half-finished start.
    // The reference stays valid while other keys are added to the map.
    Resolution& r = _resolutions[key];
    const std::string fullName = tmdns::FullNameText(instance, type, domain);
    for (const uint16_t rrtype : {tmdns::dnstype::TXT, tmdns::dnstype::SRV}) {
        Watch::OperationId id = 0;
        const TMDNS_Status status = _watch.StartQuery(
            interfaceIndex, fullName, rrtype, [this, key](const QueryEvent& e) { OnInstanceRecord(key, e); }, &id);
        if (status != TMDNS_Success) {
            _watch.output().Warning(_watch.subcommand(), "instance \"" + Printable(instance) + "\" of " +
                                                             Printable(type) + " is not resolved: TmdnsStartQuery: " +
                                                             StatusName(status) + ": " + StatusMeaning(status));
            // If SRV is refused after TXT was started, this stops the TXT query too. It also
            // erases the entry, so r must not be used afterwards.
            Forget(key);
            return;
        }
        r.instanceQueries.push_back(id);
    }
}

void Resolver::StopAll(std::vector<Watch::OperationId>& ids) {
    for (const Watch::OperationId id : ids) _watch.Stop(id);
    ids.clear();
}

void Resolver::Forget(const Key& key) {
    auto it = _resolutions.find(key);
    if (it == _resolutions.end()) return;
    StopAll(it->second.instanceQueries);
    StopAll(it->second.addressQueries);
    _resolutions.erase(key);
}

void Resolver::OnInstanceRecord(const Key& key, const QueryEvent& e) {
    auto it = _resolutions.find(key);
    if (it == _resolutions.end()) return;
    Resolution& r = it->second;
    if (e.rrtype == tmdns::dnstype::TXT) {
        // TXT data are kept raw, which lets a removal match byte for byte; Report decodes them.
        Update(r.txtRecords, e.state, e.rdata);
    } else if (e.rrtype == tmdns::dnstype::SRV) {
        const std::optional<SrvData> srv = ReadSrv(e.rdata);
        if (!srv) return;
        Update(r.srvRecords, e.state, *srv);
        // This has to come before Report, or a new host would be printed with the addresses of the
        // old one.
        FollowTarget(key, r);
    }
    Report(key, r);
}

void Resolver::FollowTarget(const Key& key, Resolution& r) {
    // With no SRV left, the address queries keep running, so a record that returns with the same
    // target finds its addresses still current.
    if (r.srvRecords.empty() || r.srvRecords.back().target == r.host) return;
    StopAll(r.addressQueries);
    // Stopped queries deliver no removals to their handler, so the old host's addresses must be
    // dropped by hand.
    r.addresses.clear();
    r.host = r.srvRecords.back().target;
    r.addressesUnasked = false;
    for (const uint16_t rrtype : {tmdns::dnstype::A, tmdns::dnstype::AAAA}) {
        Watch::OperationId id = 0;
        const TMDNS_Status status =
            _watch.StartQuery(std::get<0>(key), r.host, rrtype,
                              [this, key](const QueryEvent& e) { OnAddressRecord(key, e); }, &id);
        if (status == TMDNS_Success) {
            r.addressQueries.push_back(id);
        } else {
            // A target outside "local", or none at all ("."): reported without addresses.
            r.addressesUnasked = true;
        }
    }
}

void Resolver::OnAddressRecord(const Key& key, const QueryEvent& e) {
    auto it = _resolutions.find(key);
    if (it == _resolutions.end()) return;
    Resolution& r = it->second;
    const std::optional<std::string> address = ReadAddress(e.rrtype, e.rdata);
    if (!address) return;
    if (e.state == Added) {
        // The set counts copies: an address added twice stays until it has been removed twice.
        // Erasing by iterator below takes out one copy, where erasing by value would take all.
        r.addresses.insert(*address);
    } else if (auto found = r.addresses.find(*address); found != r.addresses.end()) {
        r.addresses.erase(found);
    }
    Report(key, r);
}

void Resolver::Report(const Key& key, Resolution& r) {
    if (r.srvRecords.empty() || r.txtRecords.empty()) return;
    // Only the first report waits for an address. Once reported, an instance that loses its last
    // address, or moves to a new host, is printed at once with "none".
    if (!r.reported && r.addresses.empty() && !r.addressesUnasked) return;
    std::optional<std::vector<std::string>> txt = ReadTxt(r.txtRecords.back());
    if (!txt) return;
    // A TXT record of one empty string holds no items (RFC 6763 section 6.1).
    if (txt->size() == 1 && txt->front().empty()) txt->clear();
    const SrvData& srv = r.srvRecords.back();
    const std::vector<std::string> addresses(r.addresses.begin(), r.addresses.end());
    const auto& [interfaceIndex, instance, type, domain] = key;

    nlohmann::json object = {{"event", "resolve"}, {"instance", instance}, {"type", type},
                             {"domain", domain},   {"interface", interfaceIndex}, {"host", srv.target},
                             {"port", srv.port},   {"txt", *txt},       {"addresses", addresses}};
    // Names and TXT items may hold bytes that are not UTF-8; the replace handler substitutes them
    // where the default one would throw.
    const std::string report = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (r.reported && report == r.lastReport) return;
    const char* state = r.reported ? "updated" : "resolved";
    // The state is added after the comparison. Inside the compared text, the step from "resolved"
    // to "updated" would look like a change by itself.
    object["state"] = state;
    r.reported = true;
    r.lastReport = report;

    std::ostringstream text;
    text << state << ": instance \"" << Printable(instance) << "\" type " << Printable(type) << " domain "
         << Printable(domain) << " interface " << interfaceIndex << " host " << Printable(srv.target) << " port "
         << srv.port << " addresses ";
    for (size_t i = 0; i < addresses.size(); ++i) text << (i ? "," : "") << addresses[i];
    if (addresses.empty()) text << "none";
    text << " txt";
    for (const std::string& item : *txt) text << " \"" << Printable(item) << "\"";
    _watch.output().Event(object, text.str());
}

}  // namespace dovex
