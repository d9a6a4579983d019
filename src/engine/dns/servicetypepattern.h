#pragma once
// The service type grammar of the engine (RFC 6763 section 7): an underscore label of 1 to
// 15 letters, digits and inner hyphens (section 7.2), a dot, "_tcp" or "_udp" in any letter
// case (DNS names compare without case, RFC 1035 section 2.3.3); then optional subtypes,
// each a comma followed by 1 to 63 characters other than a comma.

namespace tmdns {

inline constexpr const char* kServiceTypePattern =
    "(_([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]{0,13}[a-zA-Z0-9])[.]_([tT][cC][pP]|[uU][dD][pP]))";
inline constexpr const char* kSubtypePattern = ",([^,]{1,63})";
// At most this many subtypes are read.
inline constexpr unsigned kMaxSubtypes = 15;

}  // namespace tmdns
