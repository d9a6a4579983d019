#pragma once
// SockAddress lives below the DNS codec, in engine/base/; this name stays for existing includes.
#include "engine/base/sockaddress.h"
