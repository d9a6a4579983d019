#include "engine/dns/servicetype.h"

#include <regex>
#include <string>

#include "engine/base/asciicase.h"
#include "engine/dns/servicetypepattern.h"

namespace tmdns {

bool IsValidServiceType(std::string_view view) {
    static const std::regex typePattern(kServiceTypePattern);
    static const std::regex subtypePattern(kSubtypePattern);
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
