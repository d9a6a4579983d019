#pragma once
// The engine's flat interface: the Tmdns functions and the TXT record functions. Internal to
// the library (not exported); the functions report failures as a TMDNS_Status and do not throw
// for them. The status codes, notification states and callback types are in
// engine/base/tmdnstypes.h, below every engine layer that uses them.
#include <cstdint>

#include "engine/base/tmdnstypes.h"

// Lifecycle. Initialize/Uninitialize are reference counted; ProcessEvents runs the callbacks on
// the calling thread until CancelEvents lets it go.
TMDNS_Status TmdnsInitialize();
TMDNS_Status TmdnsUninitialize();
TMDNS_Status TmdnsProcessEvents();
TMDNS_Status TmdnsCancelEvents();

// Advertise, browse and query. A handle out parameter receives the new operation's handle;
// interface index 0 means every interface, any other must be one the engine has a socket on
// (else TMDNS_UnknownInterface). TXT data larger than one datagram can carry
// (tmdns::MaxTxtDataLength, about 1300 bytes) are refused with TMDNS_BadParameter.
// TmdnsUpdateTextRecord returns once the new data are in use: no datagram with the old data
// leaves after it.
TMDNS_Status TmdnsStartAdvertise(uint64_t* handle, uint32_t interfaceIndex, const char* instanceName,
                                 const char* serviceType, const char* domain, uint16_t port, uint16_t txtLength,
                                 const void* txtBytes, TmdnsAdvertiseCallback callback, void* context);
TMDNS_Status TmdnsUpdateTextRecord(uint64_t handle, uint16_t txtLength, const void* txtBytes);
TMDNS_Status TmdnsStopAdvertise(uint64_t handle);
TMDNS_Status TmdnsStartBrowse(uint64_t* handle, uint32_t interfaceIndex, const char* serviceType, const char* domain,
                              TmdnsBrowseCallback callback, void* context);
TMDNS_Status TmdnsStopBrowse(uint64_t handle);
TMDNS_Status TmdnsStartQuery(uint64_t* handle, uint32_t interfaceIndex, const char* fullName, uint16_t rrtype,
                             uint16_t rrclass, TmdnsQueryCallback callback, void* context);
TMDNS_Status TmdnsStopQuery(uint64_t handle);

// TXT record data (RFC 6763 section 6): a sequence of items, each a length byte and that many
// bytes of "key=value", "key=" or a bare "key".

// Builder state; its storage is the caller's, the functions only fill it.
struct _TmdnsTXTRecordRef_t {
    uint32_t ownsBuffer;     // 1 when TmdnsTXTRecordCreate allocated the buffer
    uint16_t capacity;       // size of the buffer in bytes
    uint16_t writePosition;  // where the next byte goes
    uint16_t length;         // bytes of completed items
    uint8_t* buffer;
};
typedef struct _TmdnsTXTRecordRef_t TmdnsTXTRecordRef;

// Clears the record and uses the caller's buffer, or allocates one of bufferLength bytes when
// buffer is null. The last byte of the buffer is never used.
TMDNS_Status TmdnsTXTRecordCreate(_TmdnsTXTRecordRef_t* txtRecord, uint16_t bufferLength, void* buffer);
// Frees an allocated buffer and clears the record; a null record is ignored.
void TmdnsTmdnsTXTRecordDeallocate(_TmdnsTXTRecordRef_t* txtRecord);
// Appends one item: the bare key for a null value, else key, "=" and valueSize bytes. Keys are
// at most 9 printable characters without "="; setting a key twice appends a second item.
TMDNS_Status TmdnsTXTRecordSetValue(_TmdnsTXTRecordRef_t* txtRecord, const char* key, uint8_t valueSize,
                                    const void* value);
uint16_t TmdnsTXTRecordGetLength(const _TmdnsTXTRecordRef_t* txtRecord);
const void* TmdnsTXTRecordGetBytesPtr(const _TmdnsTXTRecordRef_t* txtRecord);
// Reads item itemIndex of received TXT data: its key, zero-terminated, into keyBuffer (the key
// must be shorter than keyBufferLength) and its value as a pointer into the data, null for a
// bare key. Never reads outside the data or writes outside keyBuffer.
TMDNS_Status TmdnsTXTRecordGetItemAtIndex(uint16_t txtLength, const void* txtRecord, uint16_t itemIndex,
                                          uint16_t keyBufferLength, char* keyBuffer, uint8_t* valueLength,
                                          const void** value);
