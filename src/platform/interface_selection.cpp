/*
 * Turns a list of names and shell patterns into include and exclude sets and decides by them
 * whether an interface name is used. Parsing refuses a bad list as a whole by throwing; the
 * environment reader catches that and falls back to the default selection, keeping the reason. One
 * process-wide selection sits behind a mutex and is filled either by an explicit set or, failing
 * that, by the first request for it.
 */
#include "platform/interface_selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <mutex>

#include "platform/environment.h"
#include "platform/printable_text.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A character the kernel refuses in an interface name (dev_valid_name: '/', ':' and
// white space), or a control character: an entry holding one can never match.
bool IsForbidden(unsigned char c) { return c < 0x20 || c == 0x7f || c == ' ' || c == '/' || c == ':'; }

// A nonzero result counts as no match, whether the name differs or fnmatch reports an error. With
// no flags set, matching is case-sensitive.
bool Matches(std::string_view pattern, const std::string& name) {
    return ::fnmatch(std::string(pattern).c_str(), name.c_str(), 0) == 0;
}

template <typename Patterns>
bool MatchesAny(const Patterns& patterns, std::string_view name) {
    const std::string text(name);  // fnmatch wants terminated strings; names are short
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return Matches(p, text); });
}

std::mutex g_currentMutex;  // guards g_current
// Empty until the first read or set; after that the environment is not consulted again.
std::optional<InterfaceSelection> g_current;

}  // namespace

std::string QuotedName(std::string_view text) { return "\"" + PrintableText(text) + "\""; }

InterfaceSelection InterfaceSelection::Parse(std::string_view list) {
    InterfaceSelection selection;
    // Handled up front, because the loop below would refuse a blank list as an empty first entry.
    if (Trim(list).empty()) return selection;
    size_t number = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string_view raw = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Entries are counted from 1, for the messages and for the limit. The limit is tested
        // before an entry is looked at, so an overlong list is abandoned early.
        ++number;
        if (number > kMaxSelectionEntries) {
            throw InterfaceSelectionError("more than " + std::to_string(kMaxSelectionEntries) + " entries");
        }
        std::string_view entry = Trim(raw);
        const std::string where = "entry " + std::to_string(number);
        // A trailing comma also gets here: "eth0," has an empty second entry.
        if (entry.empty()) throw InterfaceSelectionError(where + " is empty");
        // The length includes a leading '!'.
        if (entry.size() > kMaxSelectionEntryLength) {
            throw InterfaceSelectionError(where + " is longer than " + std::to_string(kMaxSelectionEntryLength) + " bytes");
        }
        const bool exclude = entry.front() == '!';
        if (exclude) entry.remove_prefix(1);
        if (entry.empty()) throw InterfaceSelectionError(where + " is a '!' without a name");
        // Blanks around the entry are already trimmed, so this finds inner ones. "! eth0" is
        // refused for the blank left after the '!'.
        if (std::any_of(entry.begin(), entry.end(), [](char c) { return IsForbidden(static_cast<unsigned char>(c)); })) {
            throw InterfaceSelectionError(where + " " + QuotedName(entry) +
                                          " holds a character no interface name has (blank, '/', ':' or a control character)");
        }
        (exclude ? selection._exclude : selection._include).emplace_back(entry);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return selection;
}

bool InterfaceSelection::Selects(std::string_view ifname) const {
    // Exclusions are tested first and win: with "eth*,!eth1", eth0 is used and eth1 is not.
    if (MatchesAny(_exclude, ifname)) return false;
    // The container patterns apply only without inclusions. "docker0" on the list selects that
    // bridge, while "!wlan*" alone still leaves docker0 out.
    if (_include.empty()) return !MatchesAny(kContainerInterfacePatterns, ifname);
    return MatchesAny(_include, ifname);
}

std::string InterfaceSelection::Describe() const {
    std::string text;
    const auto append = [&](std::string_view item) {
        if (!text.empty()) text += ", ";
        text += item;
    };
    if (_include.empty()) {
        text = "default (skipping ";
        for (size_t i = 0; i < kContainerInterfacePatterns.size(); ++i) {
            if (i != 0) text += ", ";
            text += kContainerInterfacePatterns[i];
        }
        text += ")";
    }
    // With exclusions only, they follow the default text, which ends as "vboxnet*), !wlan*".
    for (const auto& p : _include) append(p);
    for (const auto& p : _exclude) append("!" + p);
    return text;
}

InterfaceSelectionReading ReadInterfaceSelection() {
    InterfaceSelectionReading reading;
    reading.value = GetEnvironmentVariable(kInterfaceSelectionVariable);
    if (!reading.value) return reading;
    try {
        // Assigned only when parsing succeeds, so a refused list leaves the default selection in
        // place.
        reading.selection = InterfaceSelection::Parse(*reading.value);
    } catch (const InterfaceSelectionError& e) {
        reading.error = e.what();
    }
    return reading;
}

InterfaceSelection CurrentInterfaceSelection() {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    // Read under the lock, so concurrent first callers share one reading and a selection set
    // earlier is not replaced. Only the selection is kept; a caller that needs the error has to
    // use ReadInterfaceSelection.
    if (!g_current) g_current = ReadInterfaceSelection().selection;
    // Returns a copy, so a caller's selection does not change when another one is set later.
    return *g_current;
}

void SetCurrentInterfaceSelection(InterfaceSelection selection) {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    g_current = std::move(selection);
}

}  // namespace platform
