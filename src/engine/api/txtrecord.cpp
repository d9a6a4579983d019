/*
 * Builds TXT data item by item in a fixed buffer and reads single items back out of received data.
 * A record has to go through TmdnsTXTRecordCreate before items are set, and
 * TmdnsTmdnsTXTRecordDeallocate releases what that call allocated. While an item is being built,
 * writePosition runs ahead of length; a finished item brings the two together again and a failed
 * one is rolled back. The reader shares no state with the builder: it works on a plain pointer and
 * length.
 */
#include "engine/api/txtrecord.h"

#include <cstring>
#include <locale>
#include <new>

#include "diag/clog.h"

namespace {

// RFC 6763 section 6.1: one length byte per item.
constexpr uint64_t kMaxItemLength = 255;

// A key is at most kTxtMaxKeyLength printable characters (global locale), none of them "=".
bool KeyIsAcceptable(const char* key) {
    if (key == nullptr) return false;
    // Looking one character past the limit is enough to tell 9 from more, and a long text is not
    // read to its end.
    const size_t length = strnlen(key, kTxtMaxKeyLength + 1);
    if (length > kTxtMaxKeyLength) return false;
    const std::locale locale;
    for (size_t i = 0; i < length; ++i) {
        if (key[i] == '=' || !std::isprint(key[i], locale)) return false;
    }
    return true;
}

}  // namespace

TMDNS_Status TmdnsTXTRecordCreate(_TmdnsTXTRecordRef_t* txtRecord, uint16_t bufferLength, void* buffer) {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsTXTRecordCreate(struct _TmdnsTXTRecordRef_t *,unsigned short,void *)");
    if (txtRecord == nullptr) return TMDNS_NullArgument;
    *txtRecord = _TmdnsTXTRecordRef_t{};
    if (buffer == nullptr) {
        buffer = new (std::nothrow) uint8_t[bufferLength];
        // The record stays cleared in this case, so a later TmdnsTXTRecordSetValue finds no buffer
        // and returns TMDNS_Failure.
        if (buffer == nullptr) return TMDNS_NoMemory;
        txtRecord->ownsBuffer = 1;
    }
    txtRecord->capacity = bufferLength;
    txtRecord->buffer = static_cast<uint8_t*>(buffer);
    return TMDNS_Success;
}

void TmdnsTmdnsTXTRecordDeallocate(_TmdnsTXTRecordRef_t* txtRecord) {
    tmdns::TraceScope trace(5, "void __cdecl TmdnsTmdnsTXTRecordDeallocate(struct _TmdnsTXTRecordRef_t *)");
    if (txtRecord == nullptr) return;
    // A buffer supplied by the caller is left alone. Clearing the record afterwards also resets
    // ownsBuffer, so a second call frees nothing.
    if (txtRecord->ownsBuffer != 0) delete[] txtRecord->buffer;
    *txtRecord = _TmdnsTXTRecordRef_t{};
}

// TmdnsTXTRecordSetValue passes the length byte inside the buffer itself as itemLength, so adding
// to it updates the record directly. All checks come before the copy: on failure neither bytes,
// position nor item length change.
TMDNS_Status CopyTxtRecordField(_TmdnsTXTRecordRef_t& txtRecord, const void* data, uint64_t length,
                                uint8_t& itemLength) {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl CopyTxtRecordField(struct _TmdnsTXTRecordRef_t &,const void *,unsigned __int64,unsigned char &)");
    if (data == nullptr) return TMDNS_NullArgument;
    if (txtRecord.buffer == nullptr) return TMDNS_Failure;
    // The bytes must end before the buffer's last byte: write position + length < capacity.
    if (txtRecord.writePosition >= txtRecord.capacity || length >= uint64_t{txtRecord.capacity} - txtRecord.writePosition) {
        // Capacity 10 and write position 4 leave room for 5 bytes, not 6. The first half of the
        // test keeps the subtraction from wrapping below zero.
        return TMDNS_NoMemory;
    }
    // Comparing with the room left avoids overflowing the one-byte sum: at 250, 5 more bytes pass
    // and 6 do not.
    if (length > kMaxItemLength - itemLength) return TMDNS_BadParameter;
    std::memcpy(txtRecord.buffer + txtRecord.writePosition, data, length);
    txtRecord.writePosition = static_cast<uint16_t>(txtRecord.writePosition + length);
    itemLength = static_cast<uint8_t>(itemLength + length);
    return TMDNS_Success;
}

TMDNS_Status TmdnsTXTRecordSetValue(_TmdnsTXTRecordRef_t* txtRecord, const char* key, uint8_t valueSize,
                                    const void* value) {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsTXTRecordSetValue(struct _TmdnsTXTRecordRef_t *,const char *,unsigned char,const void *)");
    if (txtRecord == nullptr) return TMDNS_NullArgument;
    if (!KeyIsAcceptable(key)) return TMDNS_BadParameter;
    if (txtRecord->buffer == nullptr) return TMDNS_Failure;
    // The length byte itself must lie before the buffer's last byte: with capacity 10, position 8
    // passes and 9 does not.
    if (uint32_t{txtRecord->writePosition} + 1 >= txtRecord->capacity) return TMDNS_NoMemory;

    const uint16_t itemStart = txtRecord->writePosition;
    uint8_t& itemLength = txtRecord->buffer[itemStart];
    // The buffer may hold old or uninitialised bytes, and CopyTxtRecordField only adds to this
    // count.
    itemLength = 0;
    txtRecord->writePosition = static_cast<uint16_t>(itemStart + 1);

    // Key "abc" with a 2-byte value takes the length byte to 3, then 4 with the "=", then 6.
    TMDNS_Status status = CopyTxtRecordField(*txtRecord, key, std::strlen(key), itemLength);
    if (status == TMDNS_Success && value != nullptr) {
        static const char kEquals = '=';
        status = CopyTxtRecordField(*txtRecord, &kEquals, 1, itemLength);
        // A non-null value of size 0 ends after the "=", which keeps "key=" distinct from a bare
        // key.
        if (status == TMDNS_Success && valueSize != 0) status = CopyTxtRecordField(*txtRecord, value, valueSize, itemLength);
    }
    if (status != TMDNS_Success) {
        // Forget the partial item, so the record stays whole and the next item follows the last
        // complete one.
        txtRecord->writePosition = itemStart;
        return status;
    }
    // The extra 1 is the length byte: an item of 6 bytes adds 7, and length equals writePosition
    // again.
    txtRecord->length = static_cast<uint16_t>(txtRecord->length + itemLength + 1);
    return TMDNS_Success;
}

uint16_t TmdnsTXTRecordGetLength(const _TmdnsTXTRecordRef_t* txtRecord) {
    tmdns::TraceScope trace(5, "unsigned short __cdecl TmdnsTXTRecordGetLength(const struct _TmdnsTXTRecordRef_t *)");
    return txtRecord == nullptr ? 0 : txtRecord->length;
}

const void* TmdnsTXTRecordGetBytesPtr(const _TmdnsTXTRecordRef_t* txtRecord) {
    tmdns::TraceScope trace(5, "const void *__cdecl TmdnsTXTRecordGetBytesPtr(const struct _TmdnsTXTRecordRef_t *)");
    return txtRecord == nullptr ? nullptr : txtRecord->buffer;
}

TMDNS_Status TmdnsTXTRecordGetItemAtIndex(uint16_t txtLength, const void* txtRecord, uint16_t itemIndex,
                                          uint16_t keyBufferLength, char* keyBuffer, uint8_t* valueLength,
                                          const void** value) {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsTXTRecordGetItemAtIndex(unsigned short,const void *,unsigned short,unsigned short,char *,unsigned char *,const void **)");
    if (keyBuffer == nullptr || valueLength == nullptr || value == nullptr) return TMDNS_NullArgument;
    if (txtRecord == nullptr || txtLength == 0) return TMDNS_BadParameter;
    const uint8_t* data = static_cast<const uint8_t*>(txtRecord);
    const size_t end = txtLength;

    // Offsets, not pointers, so a length byte pointing far past the end is only a number.
    size_t item = 0;
    for (uint16_t i = 0; i < itemIndex; ++i) {
        // Here item is below end on each pass, so the length byte read lies inside the data. With
        // items "a=b" and "cd" in 7 bytes, item 1 starts at offset 4; asking for item 2 reaches 7
        // and is refused.
        item += size_t{data[item]} + 1;
        if (item >= end) return TMDNS_BadParameter;
    }
    const size_t itemLength = data[item];
    // The walk only proves that the length byte is inside; the item may still claim more bytes
    // than remain.
    if (item + 1 + itemLength > end) return TMDNS_BadParameter;

    const uint8_t* bytes = data + item + 1;
    // The first "=" divides the item and later ones belong to the value: "a=b=c" gives key "a" and
    // value "b=c".
    const void* equals = std::memchr(bytes, '=', itemLength);
    const size_t keyLength = equals ? static_cast<size_t>(static_cast<const uint8_t*>(equals) - bytes) : itemLength;
    if (keyLength >= keyBufferLength) return TMDNS_NoMemory;
    std::memcpy(keyBuffer, bytes, keyLength);
    keyBuffer[keyLength] = '\0';

    // The item "a=" yields a non-null value of length 0, a bare "a" a null one. The value is not
    // zero-terminated and stays usable only as long as the caller's data.
    if (equals == nullptr) {
        *value = nullptr;
        *valueLength = 0;
    } else {
        *value = bytes + keyLength + 1;
        *valueLength = static_cast<uint8_t>(itemLength - keyLength - 1);
    }
    return TMDNS_Success;
}
