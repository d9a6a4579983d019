#pragma once
// One resolver per discovered (instance, interface): it queries the instance's TXT record
// and, once that is known, its SRV record, and keeps what the TXT record says. Created and
// destroyed by the service tables (bonjourservicehelper.h), whose lock guards it after
// construction; the tables only route notifications to it by its id.
//
// Its state, changed only through OnBrowseAdded and OnRecordNotification:
//   TXT asked   the TXT query runs (started at construction);
//   TXT known   a TXT record has been read; its fields stay when it is withdrawn;
//   SRV asked   the SRV query runs (started by the first TXT record, tried again by each);
//   valid       the instance counts as present: set by every browse add and every TXT or
//               SRV arrival, cleared when the TXT or SRV record is withdrawn.
// Resolved (HasData) is valid with TXT known: what the device list shows.
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/txtfields.h"
#include "engine/api/tmdns.h"

namespace discovery {

class BonjourServiceResolver {
public:
    // Starts the TXT query. `id` is the resolver's key in the tables; it is the queries'
    // context, so a notification for a resolver that is gone finds nothing (a pointer could
    // name a newer resolver at the same address).
    BonjourServiceResolver(uint64_t id, uint32_t interfaceIndex, std::string fullName, std::string instanceName,
                           std::string serviceType, std::string domain);
    ~BonjourServiceResolver();  // StopQuery
    BonjourServiceResolver(const BonjourServiceResolver&) = delete;
    BonjourServiceResolver& operator=(const BonjourServiceResolver&) = delete;

    // The browse reported the instance (again): it is valid.
    void OnBrowseAdded();
    // A notification of one of its queries. True when what the device list reads changed:
    // the fields read from TXT, or the valid flag. Other record types change nothing.
    bool OnRecordNotification(NotificationState state, uint16_t rrtype, const std::vector<uint8_t>& data);

    void StopQuery();  // both queries (and the address query, which never runs)

    uint64_t id() const { return _id; }
    uint32_t interfaceIndex() const { return _interfaceIndex; }
    const std::string& fullName() const { return _fullName; }
    const std::string& instanceName() const { return _instanceName; }
    const std::string& serviceType() const { return _serviceType; }
    const std::string& domain() const { return _domain; }
    const std::string& hostName() const { return _hostName; }
    const std::string& hostAddress() const { return _hostAddress; }
    const TxtFields& fields() const { return _fields; }
    uint64_t lastTxtTime() const { return _lastTxtTime; }

    bool txtAsked() const { return _txtQueryHandle != 0; }
    bool txtKnown() const { return _txtKnown; }
    bool srvAsked() const { return _srvQueryHandle != 0; }
    uint8_t valid() const { return _valid; }
    bool HasData() const { return _valid == 1 && _txtKnown; }

    // The interface's name (if_indextoname); empty when there is none.
    static std::string GetInterfaceName(uint32_t interfaceIndex);

private:
    void StartMDNSSolver();  // the TXT query, unless it runs
    void StartSrvQuery();    // the SRV query, unless it runs
    // A TXT record arrived: reparses it. True when any field read from TXT changed.
    bool DNS_ServiceQueryRecordReply(uint16_t length, const void* data);
    void StartQueryOf(uint64_t& handle, uint16_t rrtype);
    void StopOne(uint64_t& handle, uint16_t rrtype);

    const uint64_t _id;
    uint64_t _txtQueryHandle = 0;
    uint64_t _srvQueryHandle = 0;
    uint64_t _addressQueryHandle = 0;  // no address query is ever started
    const uint32_t _interfaceIndex;
    const std::string _fullName;
    const std::string _instanceName;
    const std::string _serviceType;
    const std::string _domain;
    const std::string _hostName;     // nothing fills it
    const std::string _hostAddress;  // nothing fills it
    TxtFields _fields;
    uint64_t _lastTxtTime = 0;
    uint8_t _valid = 0;
    bool _txtKnown = false;
};

}  // namespace discovery
