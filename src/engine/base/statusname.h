#pragma once
// The names of the engine's statuses, for log and trace lines and the command-line tool.
#include <string>

#include "engine/base/tmdnstypes.h"

namespace tmdns {

// The enumerator's name, for example "TMDNS_BadServiceType"; "TMDNS_Status(N)" for a value
// the enumeration does not name.
std::string StatusName(TMDNS_Status status);

}  // namespace tmdns
