#include "engine/core/answering.h"

#include <atomic>
#include <mutex>

#include "diag/clog.h"
#include "engine/core/sendresponse.h"
#include "platform/process_object.h"

namespace tmdns {

namespace {
struct Handlers {
    std::mutex mutex;  // never held while the observer runs
    QueryHandler observer;
    std::atomic<bool> observed{false};  // an observer is set: without one, no lock per query
};

Handlers& GetHandlers() {
    // Not a static object: used by the receive thread until it is joined.
    return platform::ReleasableObject<Handlers>::Get();
}
}  // namespace

void ReleaseAnsweringState() { platform::ReleasableObject<Handlers>::Release(); }

void FindAnswers(uint32_t ifIndex, const SockAddress& source, const std::shared_ptr<DnsMessage>& query) {
    TMDNS_LOG(4, "====finding answer to query (ifindex=%d)", static_cast<int>(ifIndex));
    Handlers& handlers = GetHandlers();
    if (handlers.observed.load(std::memory_order_acquire)) {
        QueryHandler observer;
        {
            std::lock_guard<std::mutex> lock(handlers.mutex);
            observer = handlers.observer;
        }
        if (observer) observer(ifIndex, source, query);
    }
    AnswerQuery(ifIndex, source, query);
}

void SetQueryObserverForTesting(QueryHandler observer) {
    Handlers& handlers = GetHandlers();
    std::lock_guard<std::mutex> lock(handlers.mutex);
    handlers.observer = std::move(observer);
    handlers.observed.store(static_cast<bool>(handlers.observer), std::memory_order_release);
}

}  // namespace tmdns
