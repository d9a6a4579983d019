#pragma once
// querymgr: the process-wide list of running browses and record queries, in start order.
// It builds and starts queriers, finds them by handle to stop them (one stop serves both
// kinds), and forwards interface changes and power transitions to all of them.
//
// Its mutex guards the list only. Forwarded operations run on a snapshot taken under it,
// with the mutex released: a querier's Start and Stop wait for the receive thread, and the
// receive thread itself takes this mutex when it forwards an address change, so holding it
// across that wait could deadlock a suspension against an interface change.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/tmdnstypes.h"
#include "engine/query/basequerier.h"
#include "engine/query/querynames.h"

namespace tmdns {

class querymgr {
public:
    querymgr() = delete;

    // Builds, registers and starts a browse; the caller has checked the arguments and
    // started the engine's threads. TMDNS_NullArgument for a null handle pointer,
    // TMDNS_NoMemory when an allocation fails (nothing stays registered).
    static TMDNS_Status StartBrowse(uint64_t* handle, uint32_t ifindex, const std::string& serviceType,
                                    const std::string& subtype, const std::string& domain,
                                    TmdnsBrowseCallback callback, void* context);
    // The same for a record query of `name` (split into `parts` by the caller).
    static TMDNS_Status StartQuery(uint64_t* handle, uint32_t ifindex, const dnsname& name,
                                   const QueryNameParts& parts, uint16_t rrtype, uint16_t rrclass,
                                   TmdnsQueryCallback callback, void* context);
    // Takes the querier out of the list and stops it: its Removed notifications have been
    // delivered when this returns (or 2 s have passed). TMDNS_UnknownHandle when no querier
    // carries the handle.
    static TMDNS_Status Stop(uint64_t handle);
    static void OnInterfaceChange(bool added, uint32_t ifindex, uint16_t family, AddressChangeScope scope);
    // Stops every querier (they stay in the list), then waits once, at most 2 s, for the
    // delivery of their Removed notifications.
    static void Suspend();
    // Starts every querier again, except those the teardown stopped.
    static void Resume();
    // The engine's teardown: Suspend, and the queriers are never started again (their
    // callers may free their contexts once the engine is down). They stay in the list, so
    // their handles still stop them.
    static void Shutdown();

    // The queriers in list order (tests and diagnostics).
    static std::vector<QuerierPtr> Snapshot();
    // Tests only: forgets every querier without stopping it.
    static void ClearForTesting();

private:
    static TMDNS_Status Register(uint64_t* handle, const QuerierPtr& querier);
};

}  // namespace tmdns
