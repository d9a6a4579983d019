/*
 * Decodes wire-form record data with the engine's name reader and explicit bounds checks. The
 * readers that contain a name share NameAt and turn its exceptions into nullopt, so malformed data
 * reach the caller as an empty result. NameText gives escaped text, while ReadLabels keeps the raw
 * bytes of each label.
 */
#include "rdata.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <exception>

#include "engine/dns/dnsname.h"
#include "engine/dns/dnsrecord.h"

namespace dovex {

namespace {

// The name at `offset`; throws what the engine's name reader throws.
tmdns::dnsname NameAt(const Rdata& data, size_t& offset) { return tmdns::dnsname(data.data(), offset, data.size()); }

std::string NameText(const tmdns::dnsname& name) {
    std::string text;
    // Escaping each label before the join keeps a dot inside a label apart from the separators. A
    // name without labels gives empty text.
    for (const std::string_view label : name.Labels()) {
        if (!text.empty()) text += '.';
        text += tmdns::dnsname::EscapeLabel(label);
    }
    return text;
}

// Big-endian: the bytes 0x1F 0x90 give 8080. The caller makes sure that two bytes are there.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::string Hex(const Rdata& data) {
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (const uint8_t byte : data) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::optional<std::string> ReadNameText(const Rdata& data) {
    try {
        size_t offset = 0;
        return NameText(NameAt(data, offset));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> ReadLabels(const Rdata& data) {
    try {
        size_t offset = 0;
        const tmdns::dnsname name = NameAt(data, offset);  // the labels are views into it
        std::vector<std::string> labels;
        for (const std::string_view label : name.Labels()) labels.emplace_back(label);
        return labels;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> ReadAddress(uint16_t rrtype, const Rdata& data) {
    const bool v4 = rrtype == tmdns::dnstype::A;
    // inet_ntop takes no input length, so the size has to match the type first.
    if ((!v4 && rrtype != tmdns::dnstype::AAAA) || data.size() != (v4 ? 4u : 16u)) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(v4 ? AF_INET : AF_INET6, data.data(), text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::optional<SrvData> ReadSrv(const Rdata& data) {
    // Six bytes of numbers, then a name of at least one byte.
    if (data.size() < 7) return std::nullopt;
    try {
        size_t offset = 6;
        SrvData srv{U16(data.data()), U16(data.data() + 2), U16(data.data() + 4), NameText(NameAt(data, offset))};
        return srv;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> ReadTxt(const Rdata& data) {
    std::vector<std::string> items;
    size_t offset = 0;
    while (offset < data.size()) {
        const size_t length = data[offset];
        // offset is below the size here, so the subtraction cannot wrap. The data 03 61 62 fail: 3
        // is more than 3 - 0 - 1 = 2. Empty data skip the loop and give an empty list, not
        // nullopt.
        if (length > data.size() - offset - 1) return std::nullopt;
        items.emplace_back(reinterpret_cast<const char*>(data.data() + offset + 1), length);
        offset += 1 + length;
    }
    return items;
}

}  // namespace dovex
