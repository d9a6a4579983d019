/*
 * Checks service type and domain text and derives the TXT size limit from a valid type.
 * IsValidServiceType consumes the text from left to right, one pattern match after the other, and
 * MaxTxtDataLength runs it first, so only a valid type is split and made into a name.
 */
#include "engine/api/servicetype.h"

#include <regex>
#include <string>

#include "engine/responder/announcer.h"
#include "engine/responder/dnsrrset.h"
#include "engine/responder/servicetypepattern.h"

namespace tmdns {

namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

bool IsValidServiceType(std::string_view view) {
    static const std::regex typePattern(kServiceTypePattern);
    static const std::regex subtypePattern(kSubtypePattern);
    // The match results and position are iterators into this copy, so it has to outlive the loop.
    const std::string text(view);
    std::smatch match;
    // Both searches must start exactly at the current position.
    if (!std::regex_search(text, match, typePattern, std::regex_constants::match_continuous)) return false;
    auto position = match[0].second;
    std::vector<std::string> subtypes;
    while (subtypes.size() < kMaxSubtypes &&
           std::regex_search(position, text.cend(), match, subtypePattern, std::regex_constants::match_continuous)) {
        const std::string subtype = match[1].str();
        for (const auto& taken : subtypes) {
            // A subtype repeated in other letter case, such as "abc" after "ABC", refuses the
            // whole type.
            if (EqualsIgnoringAsciiCase(taken, subtype)) return false;
        }
        subtypes.push_back(subtype);
        position = match[0].second;
    }
    // Text left over fails the check, be it malformed or one subtype more than kMaxSubtypes.
    return position == text.cend();
}

bool IsServedDomain(const char* domain) {
    // The comparison is exact: "Local" and "local." are refused.
    return domain == nullptr || domain[0] == '\0' || std::string_view(domain) == "local";
}

std::optional<size_t> MaxTxtDataLength(std::string_view serviceType) {
    if (!IsValidServiceType(serviceType)) return std::nullopt;
    const std::string type = announcer::SplitServiceType(std::string(serviceType)).first;
    return dnsrrset::MaxTxtWireSize(dnsname(type) + dnsname("local"));
}

}  // namespace tmdns
