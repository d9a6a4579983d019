#pragma once
// dnsname: the engine's domain-name value. It stores the label form (each label as a
// length byte followed by its bytes, without the final root label) and a hash of it, and
// converts between dotted text, the label form and the wire form with RFC 1035 section
// 4.1.4 compression. Equality folds ASCII letters (RFC 1035 section 2.3.3); the hash
// does not, and orders the engine's maps. Both the hash and the case-folded hash are
// computed whenever the label form is set, in one pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dns/exceptions.h"
#include "engine/dns/wirereader.h"

namespace tmdns {

class CompressionMap;

class dnsname {
public:
    static constexpr size_t kMaxLabelLength = 63;
    // Limit of a name given as text, in label-form bytes (length bytes and label bytes).
    static constexpr size_t kMaxTextNameLength = 260;
    // RFC 1035 section 2.3.4: a name on the wire takes at most 255 bytes, root included,
    // so a received name's label form holds at most 254.
    static constexpr size_t kMaxWireNameLength = 255;

    // The empty (root) name.
    dnsname() noexcept;
    // Dotted text with \DDD, \. and \\ escapes; "a.b" and "a.b." are the same name.
    // Throws std::invalid_argument.
    explicit dnsname(std::string_view text);
    // Reads a name at the reader's position and leaves it behind the name's last byte
    // (behind the compression pointer when the name ends in one). Throws parse_error.
    explicit dnsname(WireReader& reader);
    // The same over a raw message buffer; a null buffer gives the empty name.
    dnsname(const uint8_t* buffer, size_t& offset, size_t length);

    // Takes a label-form byte string as it is; throws bad_dns_label when it is not valid.
    static dnsname FromLabelForm(std::string labelForm);
    // A name of the one label given (shorter than 64 bytes, else bad_dns_label).
    static dnsname FromLabel(std::string_view label);

    dnsname(const dnsname&) = default;
    dnsname& operator=(const dnsname&) = default;
    // A moved-from name is empty.
    dnsname(dnsname&& other) noexcept;
    dnsname& operator=(dnsname&& other) noexcept;

    // Concatenation: this name (a relative name such as an instance label) followed by
    // `rest`. Throws bad_dns_label with the text of `rest` when the result is not valid.
    dnsname& operator+=(const dnsname& rest);
    dnsname& Append(std::string_view labelForm);
    friend dnsname operator+(const dnsname& a, const dnsname& b);

    // ASCII case-insensitive, label by label.
    bool operator==(const dnsname& other) const noexcept;

    const std::string& LabelForm() const noexcept { return _labels; }
    bool empty() const noexcept { return _labels.empty(); }
    uint64_t Hash() const noexcept { return _hash; }
    // The same hash over the label form with ASCII letters folded to lower case: equal for
    // names that are equal (operator==), so identity checks may use it as a quick rule-out.
    uint64_t FoldedHash() const noexcept { return _foldedHash; }

    // Dotted text, each label followed by "."; no escapes. The empty name gives "".
    std::string ToString() const;

    // One label as name text (RFC 6763 section 4.3): "." and "\" get a backslash in front and a
    // zero byte becomes "\000", so the text survives a C string; every other byte stays.
    // NameFromText reads the text back as this one label.
    static std::string EscapeLabel(std::string_view label);

    // The labels in order (views into this name).
    std::vector<std::string_view> Labels() const;
    // The first label, or an empty view for the empty name.
    std::string_view FirstLabel() const noexcept;
    // This name without its first label.
    dnsname Parent() const;

    // Writes the name at `offset` of the message `buffer`, never at or past `limit`.
    // With a map other than NoCompression, suffixes already written in this datagram are
    // replaced by a pointer and new suffixes are recorded. Returns the offset behind the
    // name, or `offset` unchanged when it did not fit (trace at level 3); the map is then
    // exactly as it was before the call. Throws serialization_error for a name that
    // holds an empty label before its end, or for a pointer it cannot write.
    size_t NameToStream(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const;

    // Reads a name from a received message; returns its label form.
    static std::string NameFromStream(const uint8_t* buffer, size_t& offset, size_t length);
    // The same through the cursor.
    static std::string NameFromStream(WireReader& reader);
    // Dotted text to label form; throws std::invalid_argument.
    static std::string NameFromText(std::string_view text);
    // Label-form check: the walk by length bytes stays inside, no label is longer than
    // 63 bytes, and a zero length byte may only be the last byte of a form that does not
    // end exactly at a label's end.
    static bool IsValid(std::string_view labelForm) noexcept;

    // The name hash over arbitrary bytes (FNV-style steps over words scrambled by the
    // Park-Miller step), and the scramble step itself; both are stable across builds.
    static inline uint64_t HashBytes(const uint8_t* data, size_t size) noexcept;
    // 16807 * x modulo 2^31 - 1, in [0, 2^31 - 1), for every x including negative ones.
    static constexpr uint32_t Scramble(int32_t x) noexcept {
        // The product fits 64 bits; adding 16808 * m makes it non-negative (|16807 * x| <
        // 16808 * m) without changing its residue. Since 2^31 = 1 (mod m), the high bits fold
        // onto the low 31 bits, which leaves a value below 2 * m, and one subtraction ends it.
        // The same values as Schrage's method, checked over all 2^32 inputs.
        constexpr int64_t m = 2147483647;
        const uint64_t p = static_cast<uint64_t>(int64_t{16807} * x + 16808 * m);
        uint64_t t = (p & static_cast<uint64_t>(m)) + (p >> 31);
        if (t >= static_cast<uint64_t>(m)) t -= static_cast<uint64_t>(m);
        return static_cast<uint32_t>(t);
    }

private:
    struct Unchecked {};
    dnsname(Unchecked, std::string labels) noexcept;
    // Sets both hashes from the label form.
    void Rehash() noexcept;
    size_t WriteLabels(size_t from, uint8_t* buffer, size_t offset, size_t limit) const;

    std::string _labels;
    uint64_t _hash;
    uint64_t _foldedHash;
};

inline uint64_t dnsname::HashBytes(const uint8_t* data, size_t size) noexcept {
    constexpr uint64_t kPrime = 16777619u;
    auto load = [](const uint8_t* p) {
        return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                    (uint32_t{p[3]} << 24));
    };
    uint64_t h = 2166136261u;
    size_t i = 0;
    for (; size - i >= 8; i += 8) h = (h * kPrime) ^ uint64_t{Scramble(load(data + i)) ^ Scramble(load(data + i + 4))};
    for (; size - i >= 4; i += 4) h = (h * kPrime) ^ uint64_t{Scramble(load(data + i))};
    for (; i < size; ++i) h = (h * kPrime) ^ uint64_t{Scramble(data[i])};
    return h;
}

// Orders names by hash alone, as the engine's maps keyed by dnsname do.
struct dnsnameHashLess {
    bool operator()(const dnsname& a, const dnsname& b) const noexcept { return a.Hash() < b.Hash(); }
};

// The name suffixes already written into one datagram, with their offsets from the start
// of the message. Keys are matched by the hash of the suffix's label form; a hit is
// confirmed against the bytes in the datagram before a pointer is written, so a hash
// collision can never point a name at the wrong suffix. One map serves one datagram.
class CompressionMap {
public:
    static constexpr uint64_t kNone = ~uint64_t{0};

    CompressionMap() = default;
    CompressionMap(const CompressionMap&) = delete;
    CompressionMap& operator=(const CompressionMap&) = delete;
    CompressionMap(CompressionMap&&) noexcept = default;
    CompressionMap& operator=(CompressionMap&&) noexcept = default;

    // Offset of the first suffix recorded under this hash, or kNone.
    uint64_t Find(uint64_t hash) const noexcept;
    // Records a suffix (ignored by NoCompression).
    void Insert(uint64_t hash, uint64_t offset);
    size_t Size() const noexcept { return _entries.size(); }
    void Reserve(size_t entries) { _entries.reserve(entries); }
    // Drops the entries recorded after the map had `size` entries (undo of a failed write).
    void Truncate(size_t size) noexcept {
        if (size < _entries.size()) _entries.resize(size);
    }
    void Clear() noexcept { _entries.clear(); }
    inline bool IsNoCompression() const noexcept;

private:
    std::vector<std::pair<uint64_t, uint64_t>> _entries;
};

// Passing this object (recognised by its identity) writes names without compression.
// It is never modified.
extern CompressionMap NoCompression;

inline bool CompressionMap::IsNoCompression() const noexcept { return this == &NoCompression; }

inline uint64_t CompressionMap::Find(uint64_t hash) const noexcept {
    for (const auto& entry : _entries) {
        if (entry.first == hash) return entry.second;
    }
    return kNone;
}

inline void CompressionMap::Insert(uint64_t hash, uint64_t offset) {
    if (!IsNoCompression()) _entries.emplace_back(hash, offset);
}

}  // namespace tmdns
