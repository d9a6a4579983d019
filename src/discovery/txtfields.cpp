#include "discovery/txtfields.h"

#include <cctype>
#include <limits>

#include "diag/logger.h"
#include "engine/api/tmdns.h"

namespace discovery {

namespace {
constexpr uint16_t kKeyBufferSize = 256;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

uint32_t LeadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    }
    return negative ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value);
}

void ParseTxtRecord(TxtFields& fields, uint16_t length, const void* data) {
    fields.addresses.clear();
    fields.serviceFlags.clear();
    fields.machineGuid.clear();
    if (data == nullptr || length == 0) return;
    for (uint32_t index = 0; index <= std::numeric_limits<uint16_t>::max(); ++index) {
        char key[kKeyBufferSize];
        uint8_t valueLength = 0;
        const void* valuePointer = nullptr;
        if (TmdnsTXTRecordGetItemAtIndex(length, data, static_cast<uint16_t>(index), kKeyBufferSize, key,
                                         &valueLength, &valuePointer) != TMDNS_Success)
            break;
        const std::string name(key);
        if (name.empty() && valuePointer == nullptr) continue;
        std::string value;
        if (valuePointer != nullptr) value.assign(static_cast<const char*>(valuePointer), valueLength);
        fields.txt[name] = value;

        if (name == "G" || name == "GUID") {
            fields.machineGuid = value;
        } else if (name == "AN") {
            fields.advertisedName = value;
        } else if (name == "V") {
            fields.version = value;
        } else if (name == "P" || name == "PORT") {
            diag::CLogger::Instance().Log("BonjourServiceResolver::DNS_ServiceQueryRecordReply -- port- %s",
                                          value.c_str());
            fields.port = LeadingNumber(value);
        } else if (StartsWith(name, "MI") || StartsWith(name, "MAC&IP")) {
            diag::CLogger::Instance().Log("BonjourServiceResolver::DNS_ServiceQueryRecordReply -- Mac&IP- %s",
                                          value.c_str());
            // Split at the first "&"; a value that starts with "&" names no adapter and gives
            // two empty texts.
            const size_t amp = value.find('&');
            if (amp == std::string::npos)
                fields.addresses[value] = "";
            else if (amp == 0)
                fields.addresses[""] = "";
            else
                fields.addresses[value.substr(0, amp)] = value.substr(amp + 1);
        } else if (StartsWith(name, "S")) {
            fields.serviceFlags.insert(fields.serviceFlags.end(), value.begin(), value.end());
        }
    }
}

}  // namespace discovery
