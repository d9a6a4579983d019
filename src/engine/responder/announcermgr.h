#pragma once
// announcermgr: the process-wide list of running advertisements. It creates announcers,
// finds them by handle for TXT updates and stops, and forwards interface changes, power
// transitions and received queries to all of them, in start order.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/tmdnstypes.h"
#include "engine/dns/dnsmessage.h"
#include "engine/responder/announcer.h"

namespace tmdns {

class announcermgr {
public:
    announcermgr() = delete;

    // Registers and starts a new advertisement (TmdnsStartAdvertise). The one place of its
    // argument checks, in this order: null handle pointer -> TMDNS_NullArgument, service type
    // null or invalid -> TMDNS_BadServiceType, domain not served -> TMDNS_BadDomain, null
    // callback -> TMDNS_NoCallback, port 0 or TXT data whose length bytes do not chain to its
    // end -> TMDNS_BadParameter; then an advertisement with the same effective instance label,
    // service type text, domain text and port -> TMDNS_AlreadyAdvertised (traced at level 2),
    // allocation failure -> TMDNS_NoMemory (nothing stays registered). `ensureEngineThreads`
    // runs after the duplicate test and before the announcer is made; then a non-zero
    // interface index without sockets -> TMDNS_UnknownInterface, TXT data too large for a
    // datagram -> TMDNS_BadParameter. Name errors of the
    // announcer's construction pass to the caller.
    static TMDNS_Status Start(uint64_t* handle, uint32_t ifindex, const char* instanceName, const char* serviceType,
                              const char* domain, uint16_t port, TxtData txt, TmdnsAdvertiseCallback callback,
                              void* context, const std::function<void()>& ensureEngineThreads = {});
    // TMDNS_UnknownHandle for a handle no announcer carries; TMDNS_BadParameter for TXT data
    // whose length bytes do not chain to its end or that do not fit into a datagram
    // (announcer::TxtFits; nothing changes). The update runs on the engine thread and this
    // waits for it, with the mutex released.
    static TMDNS_Status UpdateTextRecord(uint64_t handle, TxtData txt);
    // Receive thread, just before a response built earlier leaves on interface `ifindex` (after
    // its delay, or held back by the one-second rule): every record that no announcer answering
    // there gives now goes, since its name was lost, renamed, withdrawn or suspended meanwhile and
    // another host may hold it now; then every TXT record of one of our instances gets that
    // instance's current data (announcer::RefreshTxtRecords).
    static void PrepareResponse(uint32_t ifindex, DnsMessage& message);
    // Takes the announcer out of the list, then stops it on the engine thread and waits: its
    // goodbye is on the wire when this returns.
    static TMDNS_Status Stop(uint64_t handle);
    // Forwards an address change to every announcer (announcer::OnInterfaceChange), then has
    // the host's address records announced again where a name is held (addressannouncer).
    static void OnInterfaceChange(bool added, uint32_t ifindex, uint16_t family);
    static void Suspend();
    static void Resume();
    // Lets every announcer answer the query's questions on interface `ifindex`; responses are
    // appended in announcer order. An announcer that throws (no address on the interface, a
    // query without an IP source) is traced at level 2 and the others still answer.
    static void ProcessQuestions(uint32_t ifindex, const std::shared_ptr<DnsMessage>& query, ResponseList& responses);
    // Empties the list (engine teardown, after Suspend) and cancels a pending announcement of
    // changed addresses. An announcer whose suspension step has not run yet sends its goodbye
    // here, on the calling thread, before it is released.
    static void Clear();

    // The announcers in list order (tests and diagnostics).
    static std::vector<AnnouncerPtr> Snapshot();
};

}  // namespace tmdns
