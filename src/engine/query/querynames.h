#pragma once
// Names of the queriers: how a query's full name is taken apart into instance, middle part
// (service type or host label) and domain, how those parts are written back as name text,
// and the name text a query callback reports.
#include <string>
#include <string_view>

#include "engine/dns/dnsname.h"

namespace tmdns {

struct QueryNameParts {
    std::string instance;  // the fourth-last label; empty for names of fewer labels
    std::string middle;    // third-last "." second-last, or the second-last alone
    std::string domain;    // the last label
};

// Parts of a name, counted from its end.
QueryNameParts SplitQueryName(const dnsname& name);

// An instance label as name text: "." and "\" get a backslash in front, bytes of value 32
// or less and 127 become "\DDD" (a blank is "\032"); the name parser undoes all of it.
std::string EscapeLabelForNameText(std::string_view label);

// [escaped instance "."] middle "." domain.
std::string FullNameText(const std::string& instance, const std::string& middle, const std::string& domain);

// What a query callback reports as the record's name: the last label (domain), the two
// before it (the service type, or a host label), and in front of them the remaining labels,
// each escaped by dnsname::EscapeLabel, so that the text parses back into the same name.
std::string ReportedNameText(const dnsname& name);

}  // namespace tmdns
