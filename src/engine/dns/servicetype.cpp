/*
 * Checks service type texts against the engine's grammar. IsValidServiceType first brings the text
 * into the comma form through CanonicalServiceType, then matches the type and one subtype after
 * another, each match starting where the last one ended. The text is valid only if the matches use
 * it up.
 */
#include "engine/dns/servicetype.h"

#include <algorithm>
#include <regex>
#include <string>

#include "engine/base/asciicase.h"
#include "engine/dns/servicetypepattern.h"

namespace tmdns {

namespace {
constexpr std::string_view kSubLabel = "._sub.";
constexpr size_t kMaxSubtypeLength = 63;
}  // namespace

std::string CanonicalServiceType(std::string_view text) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > kMaxSubtypeLength) return std::string(text);
    const std::string_view subtype = text.substr(0, dot);
    // substr shortens itself at the end of the text, so a short remainder simply compares unequal.
    if (subtype.find(',') != std::string_view::npos ||
        !EqualsIgnoringAsciiCase(text.substr(dot, kSubLabel.size()), kSubLabel))
        return std::string(text);
    const std::string_view rest = text.substr(dot + kSubLabel.size());
    // The subtype goes in front of those already listed: "_a._sub._http._tcp,_b" becomes
    // "_http._tcp,_a,_b".
    const size_t comma = std::min(rest.find(','), rest.size());
    std::string canonical(rest.substr(0, comma));
    canonical.append(",").append(subtype).append(rest.substr(comma));
    return canonical;
}

bool IsValidServiceType(std::string_view view) {
    // Static, so each pattern is compiled once, on the first call.
    static const std::regex typePattern(kServiceTypePattern);
    static const std::regex subtypePattern(kSubtypePattern);
    const std::string text = CanonicalServiceType(view);
    std::smatch match;
    // Both searches must start exactly at the current position.
    if (!std::regex_search(text, match, typePattern, std::regex_constants::match_continuous)) return false;
    auto position = match[0].second;
    std::vector<std::string> subtypes;
    // After kMaxSubtypes rounds the loop stops, so a further subtype leaves text over and the
    // final comparison fails.
    while (subtypes.size() < kMaxSubtypes &&
           std::regex_search(position, text.cend(), match, subtypePattern, std::regex_constants::match_continuous)) {
        const std::string subtype = match[1].str();
        for (const auto& taken : subtypes) {
            if (EqualsIgnoringAsciiCase(taken, subtype)) return false;
        }
        subtypes.push_back(subtype);
        position = match[0].second;
    }
    return position == text.cend();
}

bool IsServedDomain(const char* domain) {
    return domain == nullptr || domain[0] == '\0' || std::string_view(domain) == "local";
}

}  // namespace tmdns
