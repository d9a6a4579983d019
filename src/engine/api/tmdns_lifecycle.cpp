// The four lifecycle functions of the engine interface: thin frames around the core and the
// callback manager.
#include "diag/clog.h"
#include "engine/api/tmdns.h"
#include "engine/core/mdnscore.h"
#include "engine/sched/callbackmgr.h"

TMDNS_Status TmdnsInitialize() {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsInitialize(void)");
    return tmdns::mdnscore::Init();
}

TMDNS_Status TmdnsUninitialize() {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsUninitialize(void)");
    tmdns::mdnscore::Uninit();
    return TMDNS_Success;
}

TMDNS_Status TmdnsProcessEvents() {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsProcessEvents(void)");
    tmdns::callbackmgr::Run();
    return TMDNS_Success;
}

TMDNS_Status TmdnsCancelEvents() {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsCancelEvents(void)");
    tmdns::callbackmgr::Shutdown();
    return TMDNS_Success;
}
