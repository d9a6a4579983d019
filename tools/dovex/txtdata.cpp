/*
 * Builds TXT data from command-line words and checks their size, reporting bad input as
 * UsageError. BuildTxtData checks the items one by one; CheckTxtSize then judges the finished data
 * against the engine's limit for the service type.
 */
#include "txtdata.h"

#include "engine/api/txtlimit.h"
#include "output.h"

namespace dovex {

namespace {

// RFC 6763 section 6.1: one length byte per item.
constexpr size_t kMaxItemBytes = 255;
// RFC 6763 section 6.2: what a TXT record should stay within.
constexpr size_t kRecommendedTxtBytes = 1300;

// RFC 6763 section 6.4: printable US-ASCII (0x20 to 0x7E) other than "=".
bool IsKeyCharacter(char c) { return c >= 0x20 && c <= 0x7E && c != '='; }

// Cuts to 37 bytes plus "...", so the result is at most 40 bytes long.
std::string Shortened(const std::string& item) { return item.size() > 40 ? item.substr(0, 37) + "..." : item; }

}  // namespace

std::string BuildTxtData(const std::vector<std::string>& items) {
    std::string data;
    for (const std::string& item : items) {
        // Only the first "=" separates: "a=b=c" has the key "a". Without one, find gives npos and
        // the whole item is the key.
        const std::string key = item.substr(0, item.find('='));
        if (key.empty()) throw UsageError("TXT item '" + Shortened(item) + "' has an empty key (RFC 6763 section 6.4)");
        for (const char c : key) {
            if (!IsKeyCharacter(c))
                throw UsageError("TXT item '" + Shortened(item) +
                                 "': a key holds only printable ASCII characters other than '=' (RFC 6763 section 6.4)");
        }
        if (item.size() > kMaxItemBytes)
            throw UsageError("TXT item '" + Shortened(item) + "' is longer than 255 bytes (" +
                             std::to_string(item.size()) + ")");
        // The check above makes the length fit its byte: "a=1" becomes 03 61 3D 31.
        data += static_cast<char>(item.size());
        data += item;
    }
    return data;
}

void CheckTxtSize(const std::string& data, const std::string& serviceType) {
    const std::optional<size_t> limit = tmdns::MaxTxtDataLength(serviceType);
    // No limit means the type was not accepted, so the data pass unchecked; data exactly at the
    // limit pass too.
    if (!limit || data.size() <= *limit) return;
    throw UsageError("TXT data of " + std::to_string(data.size()) + " bytes do not fit into one datagram; " +
                     serviceType + " instances carry at most " + std::to_string(*limit) +
                     " bytes (RFC 6763 section 6.2 recommends at most " + std::to_string(kRecommendedTxtBytes) + ")");
}

}  // namespace dovex
