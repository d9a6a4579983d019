#pragma once
// addressannouncer: announces the host's address records on an interface again when its
// addresses changed. RFC 6762 section 8.4: a host whose addresses change must announce its
// address records again; it need not probe, the names are its own already. The records are
// the host's, not an instance's, so the host has one of these, shared by its announcers.
//  - A burst of changes is announced once, when it has settled (changesettle).
//  - Each announcement is sent twice, one second apart (RFC 6762 section 8.3), with the
//    records of the moment of each send.
//  - A new announcement starts at most ten times a minute (RFC 6762 section 8.4); a change
//    that comes sooner waits. Answers carry the current records meanwhile.
//  - Only interfaces where one of the host's names is held (an announcer announced it there)
//    get one: elsewhere the name is still being claimed, and its announcements will carry
//    the addresses.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/responder/changesettle.h"
#include "engine/responder/responderenv.h"
#include "engine/sched/taskscheduler.h"

namespace tmdns {

class addressannouncer : public std::enable_shared_from_this<addressannouncer> {
public:
    // RFC 6762 section 8.3: at least two unsolicited responses, one second apart.
    static constexpr int32_t kRepeatMs = 1000;
    // RFC 6762 section 8.4: records should not be updated more often than ten times a minute.
    static constexpr int64_t kMinIntervalMs = 6000;

    // True when one of the host's names is held on the interface.
    using HoldsName = std::function<bool(uint32_t ifindex)>;

    static std::shared_ptr<addressannouncer> Create(ResponderEnvironmentPtr env, HoldsName holdsName);
    addressannouncer(const addressannouncer&) = delete;
    addressannouncer& operator=(const addressannouncer&) = delete;

    // The addresses of interface `ifindex` changed just now. Any thread.
    void AddressChanged(uint32_t ifindex);
    // Drops what is pending and cancels both sends (engine teardown).
    void Cancel();

private:
    addressannouncer(ResponderEnvironmentPtr env, HoldsName holdsName);

    void Announce();  // the first send of an announcement
    void Repeat();    // its second send
    void SendOn(const std::vector<uint32_t>& indices);
    TaskPtr MakeTask(void (addressannouncer::*work)());

    const ResponderEnvironmentPtr _env;
    const HoldsName _holdsName;
    TaskPtr _announceTask;
    TaskPtr _repeatTask;

    // Guards the members below. Never held while sending, scheduling or asking _holdsName.
    std::mutex _mutex;
    changesettle _settle;
    std::vector<uint32_t> _pending;  // interfaces changed since the last announcement
    std::vector<uint32_t> _repeat;   // interfaces of the last announcement, for its second send
    boost::posix_time::ptime _lastStart;  // when the last announcement was first sent
};

}  // namespace tmdns
