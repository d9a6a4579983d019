/*
 * Works on labels counted from the end of a name, without checking that a middle part looks like a
 * service type. SplitQueryName yields raw parts, FullNameText builds text from such parts, and
 * ReportedNameText formats a whole name directly.
 */
#include "engine/query/querynames.h"

#include <cstdio>
#include <vector>

namespace tmdns {

namespace {

std::string Join(const std::vector<std::string_view>& labels, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i) {
        if (i > from) text += '.';
        text.append(labels[i]);
    }
    return text;
}

}  // namespace

QueryNameParts SplitQueryName(const dnsname& name) {
    const std::vector<std::string_view> labels = name.Labels();
    const size_t n = labels.size();
    QueryNameParts parts;
    if (n >= 1) parts.domain = std::string(labels[n - 1]);
    // Office._http._tcp.local has n = 4: domain local, middle _http._tcp, instance Office. With
    // more labels, those before the fourth-last are dropped.
    if (n >= 3) {
        parts.middle = Join(labels, n - 3, n - 1);
    } else if (n == 2) {
        parts.middle = std::string(labels[0]);
    }
    if (n >= 4) parts.instance = std::string(labels[n - 4]);
    return parts;
}

std::string EscapeLabelForNameText(std::string_view label) {
    std::string text;
    for (const char c : label) {
        // Without the unsigned cast, UTF-8 bytes above 127 would be negative where char is signed
        // and would pass the <= 32 test.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '.' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte <= 32 || byte == 127) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(byte));
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

std::string FullNameText(const std::string& instance, const std::string& middle, const std::string& domain) {
    std::string text;
    if (!instance.empty()) text = EscapeLabelForNameText(instance) + ".";
    return text + middle + "." + domain;
}

std::string ReportedNameText(const dnsname& name) {
    const std::vector<std::string_view> labels = name.Labels();
    const size_t n = labels.size();
    // Five labels give tail 2: two are escaped, the last three joined unescaped.
    const size_t tail = n < 3 ? 0 : n - 3;  // first label of the service type and domain
    std::string text;
    for (size_t i = 0; i < tail; ++i) text += dnsname::EscapeLabel(labels[i]) + ".";
    return text + Join(labels, tail, n);
}

}  // namespace tmdns
