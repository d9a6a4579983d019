#pragma once
// One resolver per discovered (instance, interface): it queries the instance's TXT record
// and, once that is known, its SRV record, and keeps what the TXT record says. Created,
// updated and destroyed by the service tables (bonjourservicehelper.h), whose lock guards
// every field after construction.
#include <cstdint>
#include <string>

#include "discovery/txtfields.h"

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

    void StartMDNSSolver();  // the TXT query, unless it runs
    void StartSrvQuery();    // the SRV query, unless it runs
    void StopQuery();        // both queries (and the address query, which never runs)

    // A TXT record arrived: reparses it. True when any field read from TXT changed.
    bool DNS_ServiceQueryRecordReply(uint16_t length, const void* data);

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
    uint8_t valid() const { return _valid; }
    void setValid(uint8_t valid) { _valid = valid; }
    // A TXT record has been read; its fields stay when it is withdrawn.
    bool txtRead() const { return _txtRead; }
    // Resolved: valid, with fields read from a TXT record, which is what the device list shows.
    bool HasData() const { return _valid == 1 && _txtRead; }

    // The interface's name (if_indextoname); empty when there is none.
    static std::string GetInterfaceName(uint32_t interfaceIndex);

private:
    void StopOne(uint64_t& handle);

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
    bool _txtRead = false;
};

}  // namespace discovery
