// TXT reader harness: arbitrary bytes as received TXT data. Every index is read (with a roomy
// key buffer, one exactly too small and one just big enough); every item whose key the builder
// accepts is rebuilt with TmdnsTXTRecordSetValue and must read back identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/api/txtrecord.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct ReadItem {
    TMDNS_Status status;
    std::vector<char> key;
    const uint8_t* value;
    uint8_t valueLength;
};

ReadItem Read(const uint8_t* data, uint16_t length, uint16_t index, uint16_t keyBufferLength) {
    // Exactly sized, so the address sanitizer sees any write past the stated length.
    std::unique_ptr<char[]> key(new char[keyBufferLength ? keyBufferLength : 1]);
    ReadItem item{};
    const void* value = nullptr;
    item.status = TmdnsTXTRecordGetItemAtIndex(length, data, index, keyBufferLength, key.get(), &item.valueLength, &value);
    item.value = static_cast<const uint8_t*>(value);
    if (item.status == TMDNS_Success) {
        const size_t keyLength = strnlen(key.get(), keyBufferLength);
        Check(keyLength < keyBufferLength);
        item.key.assign(key.get(), key.get() + keyLength);
        if (item.value != nullptr) {
            Check(item.value > data && item.value + item.valueLength <= data + length);
            Check(item.value[-1] == '=');
        } else {
            Check(item.valueLength == 0);
        }
    }
    return item;
}

bool BuilderAccepts(const std::vector<char>& key) {
    if (key.size() > kTxtMaxKeyLength) return false;
    for (char c : key) {
        if (c < 0x20 || c > 0x7E || c == '=') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size > 0xFFFF) return 0;
    const auto length = static_cast<uint16_t>(size);
    std::unique_ptr<uint8_t[]> data(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(data.get(), bytes, size);

    // Every index up to one past the last item (an item takes at least one byte).
    for (uint32_t index = 0; index <= size; ++index) {
        ReadItem item = Read(data.get(), length, static_cast<uint16_t>(index), 256);
        if (item.status == TMDNS_BadParameter) break;
        Check(item.status == TMDNS_Success);

        const auto keyLength = static_cast<uint16_t>(item.key.size());
        Check(Read(data.get(), length, static_cast<uint16_t>(index), keyLength).status == TMDNS_NoMemory);
        Check(Read(data.get(), length, static_cast<uint16_t>(index), keyLength + 1).status == TMDNS_Success);

        if (!BuilderAccepts(item.key)) continue;
        item.key.push_back('\0');
        uint8_t buffer[512];
        _TmdnsTXTRecordRef_t record;
        Check(TmdnsTXTRecordCreate(&record, sizeof buffer, buffer) == TMDNS_Success);
        const TMDNS_Status set = TmdnsTXTRecordSetValue(&record, item.key.data(), item.valueLength, item.value);
        if (set != TMDNS_Success) {
            // Only an item too long for one length byte may be refused (key up to 9, "=", 255 bytes).
            Check(set == TMDNS_BadParameter && keyLength + 1u + item.valueLength > 255u);
            Check(TmdnsTXTRecordGetLength(&record) == 0);
            continue;
        }
        const auto* built = static_cast<const uint8_t*>(TmdnsTXTRecordGetBytesPtr(&record));
        const uint16_t builtLength = TmdnsTXTRecordGetLength(&record);
        const ReadItem again = Read(built, builtLength, 0, 256);
        Check(again.status == TMDNS_Success);
        item.key.pop_back();
        Check(again.key == item.key);
        Check((again.value == nullptr) == (item.value == nullptr));
        Check(again.valueLength == item.valueLength);
        if (item.valueLength) Check(std::memcmp(again.value, item.value, item.valueLength) == 0);
        Check(Read(built, builtLength, 1, 256).status == TMDNS_BadParameter);
        TmdnsTmdnsTXTRecordDeallocate(&record);
    }
    return 0;
}
