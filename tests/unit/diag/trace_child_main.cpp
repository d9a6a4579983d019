// The child of the TMDNS_TRACE and TMDNS_DEBUG_OUTPUT tests (diag_tests): the environment is
// read once per process, so each case runs this program with its own variables. It writes one
// engine line per level and one upper-layer line.
#include "diag/clog.h"
#include "diag/logger.h"

int main() {
    for (int level = 1; level <= 5; ++level) TMDNS_LOG(static_cast<uint8_t>(level), "level %d", level);
    diag::CLogger::Instance().Log("child line");
    return 0;
}
