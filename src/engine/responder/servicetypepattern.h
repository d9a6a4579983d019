#pragma once
// The service type grammar lives with the names, in engine/dns/; this name stays for existing includes.
#include "engine/dns/servicetypepattern.h"
