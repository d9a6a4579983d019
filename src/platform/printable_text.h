#pragma once
// Text from the system, the environment or the network as a message may show it.
#include <string>
#include <string_view>

namespace platform {

// `text` with each control character (below 0x20, and 0x7f) written as \xNN, so that it can
// neither end a line nor steer a terminal.
std::string PrintableText(std::string_view text);

}  // namespace platform
