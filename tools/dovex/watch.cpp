#include "watch.h"

#include <string>
#include <vector>

#include "commands.h"
#include "session.h"
#include "signals.h"

namespace dovex {

int RunWatch(const char* subcommand, Output& output, const WatchCalls& calls) {
    StopSignals signals;  // before the engine's threads, so that they inherit the mask
    CommandLoop loop(signals, true);
    EngineSession session;
    TMDNS_Status status = session.Open();
    if (status != TMDNS_Success) {
        output.Refused(subcommand, "TmdnsInitialize", status, StatusMeaning(status));
        return kExitFailure;
    }
    uint64_t handle = 0;
    status = calls.start(&handle);
    if (status != TMDNS_Success) {
        output.Refused(subcommand, calls.startName, status, StatusMeaning(status));
        return kExitFailure;
    }
    loop.Run(
        [&](const std::vector<std::string>& words) {
            if (words[0] == "stop") return false;
            output.Error(subcommand, "unknown command '" + words[0] + "' (commands: stop)");
            return true;
        },
        [] { return true; }, nullptr,
        [&](const std::string& reason) { output.Error(subcommand, "command not read: " + reason); });

    // The stop queues a "removed" for everything still known and returns once those have
    // been delivered; closing the session then lets the event thread go.
    status = calls.stop(handle);
    session.Close();
    if (status != TMDNS_Success) {
        output.Refused(subcommand, calls.stopName, status, StatusMeaning(status));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace dovex
