// TXT reader harness: arbitrary bytes as received TXT data. Every index is read and compared
// with a plain reference walk of the items (with a roomy key buffer, one exactly too small and
// one just big enough); every item whose key the builder accepts is rebuilt with
// TmdnsTXTRecordSetValue and must read back identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/api/txtrecord.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Where item `index` lies, by RFC 6763 section 6: length byte, key up to the first "=", value.
struct RefItem {
    size_t key;
    size_t keyLength;
    bool hasValue;
    size_t value;
    size_t valueLength;
};

std::optional<RefItem> Reference(const uint8_t* data, size_t size, uint16_t index) {
    size_t at = 0;
    for (uint16_t i = 0;; ++i) {
        if (at >= size) return std::nullopt;
        const size_t length = data[at];
        if (i == index) {
            if (at + 1 + length > size) return std::nullopt;
            RefItem item{at + 1, 0, false, 0, 0};
            while (item.keyLength < length && data[item.key + item.keyLength] != '=') ++item.keyLength;
            if (item.keyLength < length) {
                item.hasValue = true;
                item.value = item.key + item.keyLength + 1;
                item.valueLength = length - item.keyLength - 1;
            }
            return item;
        }
        at += length + 1;
    }
}

struct ReadResult {
    TMDNS_Status status;
    const uint8_t* value;
    uint8_t valueLength;
};

// Reads with an exactly sized key buffer, so the address sanitizer sees any write past it;
// on success the key must equal `expectedKey` (keyLength bytes) and be terminated.
ReadResult Read(const uint8_t* data, uint16_t length, uint16_t index, uint16_t keyBufferLength,
                const uint8_t* expectedKey, size_t keyLength) {
    std::unique_ptr<char[]> key(new char[keyBufferLength ? keyBufferLength : 1]);
    ReadResult result{};
    const void* value = reinterpret_cast<const void*>(&result);  // must be overwritten on success
    result.status =
        TmdnsTXTRecordGetItemAtIndex(length, data, index, keyBufferLength, key.get(), &result.valueLength, &value);
    if (result.status == TMDNS_Success) {
        Check(keyLength < keyBufferLength);
        Check(std::memcmp(key.get(), expectedKey, keyLength) == 0 && key[keyLength] == '\0');
        result.value = static_cast<const uint8_t*>(value);
    }
    return result;
}

bool BuilderAccepts(const uint8_t* key, size_t length) {
    if (length > kTxtMaxKeyLength) return false;
    for (size_t i = 0; i < length; ++i) {
        if (key[i] < 0x20 || key[i] > 0x7E || key[i] == '=') return false;
    }
    return true;
}

void RoundTrip(const uint8_t* key, size_t keyLength, const uint8_t* value, uint8_t valueLength) {
    char keyText[kTxtMaxKeyLength + 1] = {};
    std::memcpy(keyText, key, keyLength);
    uint8_t buffer[512];
    _TmdnsTXTRecordRef_t record;
    Check(TmdnsTXTRecordCreate(&record, sizeof buffer, buffer) == TMDNS_Success);
    const TMDNS_Status set = TmdnsTXTRecordSetValue(&record, keyText, valueLength, value);
    if (set != TMDNS_Success) {
        // Only an item too long for its one length byte may be refused, and it leaves nothing.
        Check(set == TMDNS_BadParameter && keyLength + 1 + valueLength > 255);
        Check(TmdnsTXTRecordGetLength(&record) == 0);
        return;
    }
    const auto* built = static_cast<const uint8_t*>(TmdnsTXTRecordGetBytesPtr(&record));
    const uint16_t builtLength = TmdnsTXTRecordGetLength(&record);
    Check(builtLength == 1 + keyLength + (value ? 1 + valueLength : 0));
    const ReadResult again = Read(built, builtLength, 0, 256, key, keyLength);
    Check(again.status == TMDNS_Success);
    Check((again.value == nullptr) == (value == nullptr));
    Check(again.valueLength == valueLength);
    if (valueLength) Check(std::memcmp(again.value, value, valueLength) == 0);
    Check(Read(built, builtLength, 1, 256, key, keyLength).status == TMDNS_BadParameter);
    TmdnsTmdnsTXTRecordDeallocate(&record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size > 0xFFFF) return 0;
    const auto length = static_cast<uint16_t>(size);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), bytes, size);
    const uint8_t* data = copy.get();

    for (uint32_t index = 0; index <= size; ++index) {
        const auto i = static_cast<uint16_t>(index);
        const std::optional<RefItem> ref = Reference(data, size, i);
        if (!ref) {
            Check(Read(data, length, i, 256, nullptr, 0).status == TMDNS_BadParameter);
            break;
        }
        const uint8_t* key = data + ref->key;
        const ReadResult item = Read(data, length, i, 256, key, ref->keyLength);  // keys are < 256 bytes
        Check(item.status == TMDNS_Success);
        Check(item.value == (ref->hasValue ? data + ref->value : nullptr));
        Check(item.valueLength == ref->valueLength);

        const auto keyLength = static_cast<uint16_t>(ref->keyLength);
        Check(Read(data, length, i, keyLength, key, keyLength).status == TMDNS_NoMemory);
        Check(Read(data, length, i, keyLength + 1, key, keyLength).status == TMDNS_Success);

        if (BuilderAccepts(key, keyLength)) RoundTrip(key, keyLength, item.value, item.valueLength);
    }
    return 0;
}
