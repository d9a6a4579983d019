#include "txtdata.h"

#include "engine/api/tmdns.h"
#include "output.h"

namespace dovex {

namespace {

// TXT data of more than this cannot be carried by a record (RDLENGTH is 16 bits); the
// builder never uses the last byte of its buffer.
constexpr uint16_t kTxtBufferSize = 65535;

// Frees the builder's buffer on every way out.
struct TxtRecord {
    _TmdnsTXTRecordRef_t ref{};
    ~TxtRecord() { TmdnsTmdnsTXTRecordDeallocate(&ref); }
};

}  // namespace

std::string BuildTxtData(const std::vector<std::string>& items) {
    TxtRecord record;
    TMDNS_Status status = TmdnsTXTRecordCreate(&record.ref, kTxtBufferSize, nullptr);
    if (status != TMDNS_Success) throw std::runtime_error("TmdnsTXTRecordCreate: " + StatusName(status));
    for (const std::string& item : items) {
        size_t equals = item.find('=');
        std::string key = item.substr(0, equals);
        const char* value = nullptr;
        size_t valueSize = 0;
        if (equals != std::string::npos) {
            value = item.data() + equals + 1;
            valueSize = item.size() - equals - 1;
        }
        // The item is one length byte plus its bytes (RFC 6763 section 6.1).
        if (item.size() > 255)
            throw UsageError("TXT item '" + item.substr(0, 32) + "...' is longer than 255 bytes");
        status = TmdnsTXTRecordSetValue(&record.ref, key.c_str(), static_cast<uint8_t>(valueSize), value);
        if (status == TMDNS_BadParameter)
            throw UsageError("TXT item '" + item + "' refused (" + StatusName(status) +
                             "): a key has at most 9 printable characters");
        if (status != TMDNS_Success) throw UsageError("TXT item '" + item + "' refused (" + StatusName(status) + ")");
    }
    const char* bytes = static_cast<const char*>(TmdnsTXTRecordGetBytesPtr(&record.ref));
    return std::string(bytes, TmdnsTXTRecordGetLength(&record.ref));
}

}  // namespace dovex
