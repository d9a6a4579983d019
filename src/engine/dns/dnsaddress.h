#pragma once
// The common shape of the address records A and AAAA: a fixed-size address in network order.
// Each type gives its size, type number and error texts through a traits structure.
#include <array>
#include <cstring>

#include "diag/clog.h"
#include "engine/dns/dnsrecord.h"

namespace tmdns {

template <typename Traits>
class dnsaddressrecord : public dnsresrecord {
public:
    using Address = std::array<uint8_t, Traits::kSize>;  // network order

    // From a parsed head and the message (`now`: time of reception; default: read the clock).
    dnsaddressrecord(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now = {})
        : dnsresrecord(std::move(head), reader, now) {
        if (_rdlength != Traits::kSize) WireReader::Fail(Traits::kWrongSize);
        reader.CopyTo(_address.data(), Traits::kSize, Traits::kTooShort);
    }
    dnsaddressrecord(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const Address& address)
        : dnsresrecord(name, Traits::kType, rrclass, cacheFlush, ttl), _address(address) {}

    const Address& GetAddress() const noexcept { return _address; }

    std::optional<size_t> SerializeRdata(CompressionMap&, uint8_t* buffer, size_t offset,
                                         size_t limit) const override {
        if (offset > limit || limit - offset < Traits::kSize) {
            TMDNS_LOG(3, "%s", Traits::kNoRoom);
            return std::nullopt;
        }
        std::memcpy(buffer + offset, _address.data(), Traits::kSize);
        return offset + Traits::kSize;
    }

protected:
    Address _address;
};

}  // namespace tmdns
