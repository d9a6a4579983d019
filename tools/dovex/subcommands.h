#pragma once
// The subcommands of dovex. Each one parses its own options from the arguments after its name
// and returns the process exit status (kExitOk, kExitFailure); bad usage throws UsageError.
#include <string>
#include <vector>

namespace dovex {

using Arguments = std::vector<std::string>;

// dovex advertise: publishes one service instance until stopped (advertise.cpp).
int RunAdvertise(const Arguments& args);
// dovex browse: finds and resolves the instances of a service type, or of every type (browse.cpp).
int RunBrowse(const Arguments& args);
// dovex query: asks for one record by name and type until stopped (query.cpp).
int RunQuery(const Arguments& args);
// dovex devices: the public API through the loaded shared library (devices.cpp).
int RunDevices(const Arguments& args);

}  // namespace dovex
