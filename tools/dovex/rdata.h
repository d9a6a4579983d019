#pragma once
// Record data as the engine's query callback hands them over (the wire form, names without
// compression), read back into values. Every reader checks the bounds and returns nothing for
// data that do not decode: they come from the network.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovex {

using Rdata = std::vector<uint8_t>;

std::string Hex(const Rdata& data);

// A name as text: labels joined by ".", dots and backslashes inside a label escaped with a
// backslash, so that the engine's name parser reads it back into the same name.
std::optional<std::string> ReadNameText(const Rdata& data);
// The labels of a name, as they are.
std::optional<std::vector<std::string>> ReadLabels(const Rdata& data);

// The address of an A (4 bytes) or AAAA (16 bytes) record as text.
std::optional<std::string> ReadAddress(uint16_t rrtype, const Rdata& data);

struct SrvData {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    std::string target;  // as ReadNameText writes it

    bool operator==(const SrvData&) const = default;
};
std::optional<SrvData> ReadSrv(const Rdata& data);

// The items of TXT data (RFC 6763 section 6.1), in order.
std::optional<std::vector<std::string>> ReadTxt(const Rdata& data);

}  // namespace dovex
