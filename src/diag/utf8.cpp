#include "diag/utf8.h"

#include <cstring>

namespace diag {

namespace {
// Bytes of the sequence that starts with this lead byte; 0 for a continuation byte,
// 1 for ASCII and for bytes that cannot start a sequence.
size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xC0) == 0x80) return 0;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}
}  // namespace

size_t Utf8PrefixLength(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    // Look back from the cut for the lead byte of the character that the cut falls in.
    for (size_t back = 1; back <= 4 && back <= limit; ++back) {
        const size_t start = limit - back;
        const size_t need = SequenceLength(static_cast<unsigned char>(text[start]));
        if (need == 0) continue;               // continuation byte: keep looking
        return start + need > limit ? start : limit;  // drop the character if it does not fit
    }
    return limit;  // no lead byte nearby: not UTF-8, cut where asked
}

void CopyUtf8Cut(char* out, size_t capacity, const char* text) {
    const size_t length = std::strlen(text);
    const size_t n = Utf8PrefixLength(text, length, capacity - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace diag
