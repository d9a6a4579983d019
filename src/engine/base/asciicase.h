#pragma once
// ASCII case folding: DNS names compare without letter case, and only A-Z fold (RFC 1035
// section 2.3.3, RFC 4343); bytes above 127 are compared as they are.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tmdns {

constexpr unsigned char FoldAscii(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
constexpr char FoldAscii(char c) noexcept {
    return static_cast<char>(FoldAscii(static_cast<unsigned char>(c)));
}

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

// Orders as if both were folded: a strict weak order consistent with EqualsIgnoringAsciiCase.
constexpr bool LessIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char l = FoldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char r = FoldAscii(static_cast<unsigned char>(b[i]));
        if (l != r) return l < r;
    }
    return a.size() < b.size();
}

}  // namespace tmdns
