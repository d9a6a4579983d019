/*
 * Passes a non-null text to the engine trace, then to the bound observer.
 */
#include "diag/boundnotice.h"

#include "diag/clog.h"
#include "platform/bound_observer.h"

namespace diag {

void ReportBoundReached(const char* text) noexcept {
    if (text == nullptr) return;
    TMDNS_LOG(3, "%s", text);
    platform::NotifyBoundReached(text);
}

}  // namespace diag
