#pragma once
// TXT record builder and reader; the public declarations are in tmdns.h.
#include <cstdint>

#include "engine/api/tmdns.h"

// Longest key that TmdnsTXTRecordSetValue accepts.
inline constexpr uint16_t kTxtMaxKeyLength = 9;

// Appends length bytes of data to the item being built and adds them to its length byte.
// TMDNS_NullArgument for null data; TMDNS_NoMemory unless the bytes end before the buffer's
// last byte; TMDNS_BadParameter when the item would outgrow its one length byte (255).
TMDNS_Status CopyTxtRecordField(_TmdnsTXTRecordRef_t& txtRecord, const void* data, uint64_t length,
                                uint8_t& itemLength);
