#pragma once
// The call frame of the engine interface: ">>> signature" on entry and "<<< signature" on every
// way out, at level 5.
#include "diag/clog.h"

namespace tmdns {

class ApiCallTrace {
public:
    explicit ApiCallTrace(const char* signature) : _signature(signature) { TMDNS_LOG(5, ">>> %s", _signature); }
    ~ApiCallTrace() { TMDNS_LOG(5, "<<< %s", _signature); }
    ApiCallTrace(const ApiCallTrace&) = delete;
    ApiCallTrace& operator=(const ApiCallTrace&) = delete;

private:
    const char* _signature;
};

}  // namespace tmdns
