// The advertise entry points of the engine interface: the caller's TXT bytes are copied, then
// the announcer manager checks the arguments and does the work.
#include <new>
#include <string>

#include "diag/clog.h"
#include "engine/api/tmdns.h"
#include "engine/core/mdnscore.h"
#include "engine/responder/announcermgr.h"

namespace {

// The caller's TXT bytes copied into shared data (one element); none for null or length 0.
tmdns::TxtData CopyTxt(uint16_t length, const void* bytes) {
    // A null pointer with a non-zero length also counts as no data, so the length is never used to
    // read from null.
    if (bytes == nullptr || length == 0) return {};
    auto data = std::make_shared<tmdns::dnstxt::Strings>();
    // The length goes to the constructor because TXT bytes may contain zeros, at which a plain C
    // string copy would stop.
    data->push_back(std::make_shared<std::string>(static_cast<const char*>(bytes), length));
    return data;
}

}  // namespace

TMDNS_Status TmdnsStartAdvertise(uint64_t* handle, uint32_t interfaceIndex, const char* instanceName,
                                 const char* serviceType, const char* domain, uint16_t port, uint16_t txtLength,
                                 const void* txtBytes, TmdnsAdvertiseCallback callback, void* context) {
    // The named object lives until the function returns; an unnamed temporary would already end on
    // this line.
    tmdns::TraceScope trace(
        5, "enum TMDNS_Status __cdecl TmdnsStartAdvertise(unsigned __int64 *,unsigned int,const char *,const char *,"
           "const char *,unsigned short,unsigned short,const void *,void (__cdecl *)(unsigned __int64,enum "
           "TMDNS_Status,enum NotificationState,const char *,const char *,const char *,void *),void *)");
    try {
        // CopyTxt runs before Start is entered, so the bytes are copied even when Start then
        // refuses an argument. The copy sits inside the try block because it allocates.
        return tmdns::announcermgr::Start(handle, interfaceIndex, instanceName, serviceType, domain, port,
                                          CopyTxt(txtLength, txtBytes), callback, context,
                                          [] { tmdns::mdnscore::EnsureBackgroundThreadsAreRunning(); });
    } catch (const std::bad_alloc&) {
        // Only a failed allocation becomes a status here; other exceptions are not caught.
        return TMDNS_NoMemory;
    }
}

TMDNS_Status TmdnsUpdateTextRecord(uint64_t handle, uint16_t txtLength, const void* txtBytes) {
    tmdns::TraceScope trace(
        5, "enum TMDNS_Status __cdecl TmdnsUpdateTextRecord(unsigned __int64,unsigned short,const void *)");
    try {
        // Null bytes or length 0 take the same path as new data and hand the announcer manager an
        // empty TxtData.
        return tmdns::announcermgr::UpdateTextRecord(handle, CopyTxt(txtLength, txtBytes));
    } catch (const std::bad_alloc&) {
        return TMDNS_NoMemory;
    }
}

TMDNS_Status TmdnsStopAdvertise(uint64_t handle) {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsStopAdvertise(unsigned __int64)");
    return tmdns::announcermgr::Stop(handle);
}
