#pragma once
// The service type rules live with the names, in engine/dns/; this name stays for existing includes.
#include "engine/dns/servicetype.h"
