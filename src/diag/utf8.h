#pragma once
// Cutting UTF-8 text to a byte limit without leaving half a character behind.
#include <cstddef>

namespace diag {

// Length of the longest prefix of a text of `length` bytes that has at most `limit` bytes
// and does not end inside a multi-byte UTF-8 sequence. Only text[0, min(length, limit))
// is read, so a buffer that already holds just the first `limit` bytes of a longer
// formatted text can be passed with the full length. Bytes that are not valid UTF-8 are counted
// as single characters, so such text is cut at the limit exactly.
size_t Utf8PrefixLength(const char* text, size_t length, size_t limit);

// Copies at most `capacity - 1` bytes of `text` into `out` (cut as Utf8PrefixLength says)
// and terminates it. capacity must be at least 1.
void CopyUtf8Cut(char* out, size_t capacity, const char* text);

}  // namespace diag
