#include "engine/responder/announcermgr.h"

#include <algorithm>
#include <exception>
#include <list>
#include <mutex>
#include <new>

#include "diag/clog.h"
#include "engine/dns/servicetype.h"
#include "engine/responder/addressannouncer.h"

namespace tmdns {

namespace {

// Guards g_announcers; held while an operation is forwarded to the announcers. Announcer
// operations never call back into the manager and notifications leave through the callback
// manager, so no user callback runs under it.
std::mutex g_mutex;
std::list<AnnouncerPtr> g_announcers;  // start order
// The host's address records announced again after address changes; made with the first
// change, dropped by Clear.
std::shared_ptr<addressannouncer> g_addresses;

bool HoldsNameOn(uint32_t ifindex) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::any_of(g_announcers.begin(), g_announcers.end(),
                       [&](const AnnouncerPtr& a) { return a->HoldsNameOn(ifindex); });
}

struct Identity {
    std::string label;
    std::string serviceType;
    std::string domain;
    uint16_t port;
};

bool IsDuplicateLocked(const Identity& candidate) {
    for (const auto& a : g_announcers) {
        if (a->BaseLabel() == candidate.label && a->ServiceType() == candidate.serviceType &&
            a->Domain() == candidate.domain && a->Port() == candidate.port) {
            return true;
        }
    }
    return false;
}

AnnouncerPtr FindLocked(uint64_t handle) {
    for (const auto& a : g_announcers) {
        if (a->Handle() == handle) return a;
    }
    return nullptr;
}

}  // namespace

TMDNS_Status announcermgr::Start(uint64_t* handle, uint32_t ifindex, const char* instanceName, const char* serviceType,
                                 const char* domain, uint16_t port, TxtData txt, TmdnsAdvertiseCallback callback,
                                 void* context, const std::function<void()>& ensureEngineThreads) {
    if (handle == nullptr) return TMDNS_NullArgument;
    if (serviceType == nullptr || !IsValidServiceType(serviceType)) return TMDNS_BadServiceType;
    if (!IsServedDomain(domain)) return TMDNS_BadDomain;
    if (callback == nullptr) return TMDNS_NoCallback;
    // The SRV record could never be written with port 0: nothing would be probed or announced,
    // yet the advertisement would report itself added.
    if (port == 0) return TMDNS_BadParameter;
    // TXT data whose length bytes run past its end could never be written as a record.
    if (!dnsrrset::TxtIsWellFormed(txt)) return TMDNS_BadParameter;
    const std::string name = instanceName != nullptr ? instanceName : "";
    const Identity candidate{
        announcer::EffectiveLabel(name, [] { return CurrentResponderEnvironment()->DefaultInstanceLabel(); }),
        serviceType, domain != nullptr ? domain : "", port};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (IsDuplicateLocked(candidate)) {
            TMDNS_LOG(2, "announcermgr::Start: duplicate request detected.");
            return TMDNS_AlreadyAdvertised;
        }
    }
    AnnouncerPtr created;
    try {
        if (ensureEngineThreads) ensureEngineThreads();
        // After the threads started: they open the sockets, and an interface without one is
        // one the interface manager does not know.
        if (ifindex != 0) {
            const std::vector<uint32_t> known = CurrentResponderEnvironment()->InterfaceIndices();
            if (std::find(known.begin(), known.end(), ifindex) == known.end()) return TMDNS_UnknownInterface;
        }
        created = announcer::Create(ifindex, name, candidate.serviceType, candidate.domain, port, std::move(txt),
                                    callback, context);
        // Data too large for a datagram would be dropped from every announcement and answer.
        if (!created->TxtFits(created->RecordSet()->TxtStrings())) return TMDNS_BadParameter;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // A concurrent start of the same advertisement may have come in meanwhile.
            if (IsDuplicateLocked(candidate)) {
                TMDNS_LOG(2, "announcermgr::Start: duplicate request detected.");
                return TMDNS_AlreadyAdvertised;
            }
            g_announcers.push_back(created);
        }
        created->Start();
        *handle = created->Handle();
        return TMDNS_Success;
    } catch (const std::bad_alloc&) {
        if (created) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_announcers.remove(created);
        }
        return TMDNS_NoMemory;
    }
}

TMDNS_Status announcermgr::UpdateTextRecord(uint64_t handle, TxtData txt) {
    AnnouncerPtr a;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        a = FindLocked(handle);
    }
    if (!a) return TMDNS_UnknownHandle;
    // TXT data whose length bytes run past its end could never be written as a record, and
    // data too large for a datagram would be dropped from every response.
    if (!dnsrrset::TxtIsWellFormed(txt) || !a->TxtFits(txt)) return TMDNS_BadParameter;
    // Outside the mutex: the update runs on the engine thread, which may need the mutex to
    // finish a query dispatch. A stop meanwhile leaves the announcer Stopped, and a stopped
    // announcer sends nothing.
    a->UpdateTextRecord(std::move(txt));
    return TMDNS_Success;
}

void announcermgr::PrepareResponse(uint32_t ifindex, DnsMessage& message) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::shared_ptr<const dnsrrset>> answering;
    answering.reserve(g_announcers.size());
    for (const auto& a : g_announcers) {
        if (a->AnswersOn(ifindex)) answering.push_back(a->RecordSet());
    }
    for (const MessageSection section : {Answers, Authorities, Additional}) {
        std::erase_if(message._sections[section], [&](const std::shared_ptr<dnsrecord>& r) {
            if (!r || std::any_of(answering.begin(), answering.end(), [&](const auto& set) { return set->Gives(*r); }))
                return false;
            TMDNS_LOG(4, "response leaves without %s: the name is no longer ours", r->ToString().c_str());
            return true;
        });
    }
    for (const auto& a : g_announcers) a->RefreshTxtRecords(message);
}

TMDNS_Status announcermgr::Stop(uint64_t handle) {
    AnnouncerPtr a;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        a = FindLocked(handle);
        if (!a) return TMDNS_UnknownHandle;
        g_announcers.remove(a);
    }
    // Outside the mutex: the engine thread may need it to finish a query dispatch.
    a->StopAndWait();
    return TMDNS_Success;
}

void announcermgr::OnInterfaceChange(bool added, uint32_t ifindex, uint16_t family) {
    TraceScope trace(5, "void __cdecl tmdns::announcermgr::OnInterfaceChange(bool,unsigned int,unsigned short)");
    std::shared_ptr<addressannouncer> addresses;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& a : g_announcers) a->OnInterfaceChange(added, ifindex, family);
        if (!g_addresses) g_addresses = addressannouncer::Create(CurrentResponderEnvironment(), &HoldsNameOn);
        addresses = g_addresses;
    }
    // RFC 6762 section 8.4: where a name stays held, the changed address records are
    // announced again (an interface gained or gone holds none: nothing is sent for it).
    addresses->AddressChanged(ifindex);
}

void announcermgr::Suspend() {
    TraceScope trace(5, "void __cdecl tmdns::announcermgr::Suspend(void)");
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& a : g_announcers) a->Suspend();
}

void announcermgr::Resume() {
    TraceScope trace(5, "void __cdecl tmdns::announcermgr::Resume(void)");
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& a : g_announcers) a->Resume();
}

void announcermgr::ProcessQuestions(uint32_t ifindex, const std::shared_ptr<DnsMessage>& query,
                                    ResponseList& responses) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& a : g_announcers) {
        try {
            a->ProcessQuestions(ifindex, query, responses);
        } catch (const std::exception& e) {
            TMDNS_LOG(2, "ProcessQuestions on i/f %u failed: %s", ifindex, e.what());
        }
    }
}

void announcermgr::Clear() {
    std::list<AnnouncerPtr> released;
    std::shared_ptr<addressannouncer> addresses;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        released.swap(g_announcers);
        addresses.swap(g_addresses);
    }
    if (addresses) addresses->Cancel();
    // The step tasks hold only weak references: without this the goodbyes that Suspend
    // scheduled would be lost with the announcers.
    for (const auto& a : released) a->FinishSuspension();
}

std::vector<AnnouncerPtr> announcermgr::Snapshot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return {g_announcers.begin(), g_announcers.end()};
}

}  // namespace tmdns
