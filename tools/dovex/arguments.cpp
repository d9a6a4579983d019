#include "arguments.h"

#include "platform/netif.h"

namespace dovex {

uint32_t ParseInterface(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
        return ParseNumber<uint32_t>("interface", text);
    if (const std::optional<uint32_t> index = platform::InterfaceIndex(text)) return *index;
    throw UsageError("--interface: no interface named '" + text + "'");
}

}  // namespace dovex
