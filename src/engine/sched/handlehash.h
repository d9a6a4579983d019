#pragma once
// The handles of advertisements, browses and queries: Boost's hash_combine over the values
// that identify the operation, in 64-bit unsigned arithmetic. Handles are opaque and only
// compared for equality, but they are stable for equal inputs.
#include <cstdint>
#include <string_view>

namespace tmdns::handlehash {

inline uint64_t Combine(uint64_t seed, uint64_t h) noexcept {
    return seed ^ (h + 0x9E3779B9ULL + (seed << 6) + (seed >> 2));
}

inline uint64_t String(std::string_view s) noexcept {
    uint64_t seed = 0;
    for (const char c : s) seed = Combine(seed, static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c))));
    return seed;
}

inline uint64_t Pointer(const void* p) noexcept {
    const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    return v + (v >> 3);
}

}  // namespace tmdns::handlehash
