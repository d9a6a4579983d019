#include "engine/dns/dnsname.h"

#include <cctype>
#include <cstring>
#include <locale>
#include <stdexcept>

#include "engine/base/asciicase.h"
#include "diag/clog.h"

namespace tmdns {

CompressionMap NoCompression;

namespace {

constexpr uint64_t kHashBasis = 2166136261u;

// The four bytes at p as HashBytes reads them (little-endian).
inline uint32_t LoadWord(const uint8_t* p) noexcept {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// FoldAscii on each byte of a word: bit 7 of a byte of low7 + 0x3F is set when the byte is
// at least 'A', of low7 + 0x25 when it is above 'Z' (no carry crosses a byte), and bytes
// above 127 never fold; each capital gains 0x20.
constexpr uint32_t FoldWord(uint32_t w) noexcept {
    const uint32_t low7 = w & 0x7F7F7F7Fu;
    const uint32_t capitals = (low7 + 0x3F3F3F3Fu) & ~(low7 + 0x25252525u) & ~w & 0x80808080u;
    return w | (capitals >> 2);
}

// Reads a name at the reader's position into `out` (its label form, at most
// kMaxWireNameLength - 1 bytes) and returns its length. Compression pointers are followed
// in a loop: each must point strictly before the previous jump point (the start of the name
// being read at that level), which makes loops impossible and bounds the work by the length
// of the message (RFC 1035 section 4.1.4).
size_t ReadName(WireReader& reader, uint8_t (&out)[dnsname::kMaxWireNameLength]) {
    const size_t end = reader.End();
    size_t pos = reader.Position();
    if (pos >= end) return 0;
    size_t barrier = pos;
    bool jumped = false;
    size_t n = 0;
    while (pos < end) {
        const uint8_t b = reader.ByteAt(pos++, "label length exceeds buffer size");
        if (b == 0) break;
        switch (b & 0xC0) {
            case 0xC0: {
                if (pos >= end) WireReader::Fail("no room in buffer for 2nd byte of compressed offset");
                const size_t target = (size_t{b & 0x3Fu} << 8) |
                                      reader.ByteAt(pos++, "no room in buffer for 2nd byte of compressed offset");
                if (!jumped) {
                    reader.Seek(pos);
                    jumped = true;
                }
                if (target >= barrier) WireReader::Fail("compressed label contains invalid offset");
                if (reader.ByteAt(target, "compressed label contains invalid offset") >= 64)
                    WireReader::Fail("compressed offset must point to uncompressed label");
                barrier = target;
                pos = target;
                continue;
            }
            case 0x40:
                WireReader::Fail("unsupported label type");
            case 0x80:
                WireReader::Fail("illegal label length");
            default:
                break;
        }
        const uint8_t* label = reader.BytesAt(pos, b, "label length exceeds buffer size");
        if (n + 1 + b > dnsname::kMaxWireNameLength - 1) WireReader::Fail("name exceeds 255 bytes");
        out[n] = b;
        std::memcpy(out + n + 1, label, b);
        n += 1 + size_t{b};
        pos += b;
    }
    if (!jumped) reader.Seek(pos);
    return n;
}

// True when the name written at `offset` of our own datagram (following its pointers) has
// exactly the label form `suffix`. Confirms a hash hit of the compression map.
bool WrittenNameEquals(const uint8_t* buffer, size_t end, size_t offset, std::string_view suffix) {
    // The name at `offset` is compared where it lies, label by label, following its
    // pointers; each must point strictly before the last jump point, as when reading.
    size_t pos = offset;
    size_t barrier = offset;
    size_t i = 0;
    while (pos < end) {
        const size_t b = buffer[pos];
        if (b == 0) return i == suffix.size();
        if ((b & 0xC0) == 0xC0) {
            if (pos + 1 >= end) return false;
            const size_t target = ((b & 0x3F) << 8) | buffer[pos + 1];
            if (target >= barrier) return false;
            barrier = target;
            pos = target;
            continue;
        }
        if (b > dnsname::kMaxLabelLength || b + 1 > end - pos || b + 1 > suffix.size() - i) return false;
        if (std::memcmp(buffer + pos, suffix.data() + i, b + 1) != 0) return false;
        pos += b + 1;
        i += b + 1;
    }
    return false;
}

}  // namespace

bool dnsname::IsValid(std::string_view form) noexcept {
    size_t i = 0;
    while (i < form.size()) {
        const size_t length = static_cast<uint8_t>(form[i]);
        if (length == 0) return i + 1 == form.size();
        if (length > kMaxLabelLength) return false;
        if (length > form.size() - i - 1) return false;
        i += 1 + length;
    }
    return form.empty() || form.back() != '\0';
}

std::string dnsname::NameFromText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    const std::locale& loc = std::locale();
    auto isDigit = [&loc](char c) { return std::isdigit(c, loc); };
    size_t i = 0;
    while (i < text.size()) {
        const size_t p = out.size();
        out.push_back('\0');
        // Length bytes count towards the limit too: a run of empty labels ("a....") has no
        // label bytes to trigger the check below.
        if (out.size() > kMaxTextNameLength) throw std::invalid_argument("dname is too long");
        size_t labelLength = 0;
        while (i < text.size() && text[i] != '.') {
            char c = text[i++];
            if (c == '\\') {
                if (i >= text.size()) throw std::invalid_argument("dname contains an invalid escape sequence");
                const char e = text[i];
                if (isDigit(e)) {
                    if (i + 2 >= text.size() || !isDigit(text[i + 1]) || !isDigit(text[i + 2]))
                        throw std::invalid_argument("dname contains an invalid \\nnn escape sequence");
                    const int value = (e - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
                    if (value > 255) throw std::invalid_argument("dname contains an invalid \\nnn escape sequence");
                    c = static_cast<char>(value);
                    i += 3;
                } else if (e == '.' || e == '\\') {
                    c = e;
                    i += 1;
                } else {
                    throw std::invalid_argument("dname contains an invalid escape sequence");
                }
            }
            out.push_back(c);
            ++labelLength;
            if (labelLength > kMaxLabelLength) throw std::invalid_argument("dname contains a label that is too long");
            if (out.size() > kMaxTextNameLength) throw std::invalid_argument("dname is too long");
        }
        out[p] = static_cast<char>(labelLength);
        if (i < text.size()) ++i;  // the "." that ended the label
    }
    return out;
}

dnsname::dnsname() noexcept : _hash(kHashBasis), _foldedHash(kHashBasis) {}

void dnsname::Rehash() noexcept {
    // HashBytes twice, over the bytes as they are and over the bytes with A-Z folded, in
    // one pass: a word without capitals scrambles to the same value for both.
    constexpr uint64_t kPrime = 16777619u;
    const auto* data = reinterpret_cast<const uint8_t*>(_labels.data());
    const size_t size = _labels.size();
    uint64_t h = kHashBasis;
    uint64_t f = kHashBasis;
    size_t i = 0;
    for (; size - i >= 8; i += 8) {
        const uint32_t a = LoadWord(data + i);
        const uint32_t b = LoadWord(data + i + 4);
        const uint32_t fa = FoldWord(a);
        const uint32_t fb = FoldWord(b);
        const uint64_t s = uint64_t{Scramble(static_cast<int32_t>(a)) ^ Scramble(static_cast<int32_t>(b))};
        h = (h * kPrime) ^ s;
        f = (f * kPrime) ^ (fa == a && fb == b ? s
                                               : uint64_t{Scramble(static_cast<int32_t>(fa)) ^
                                                          Scramble(static_cast<int32_t>(fb))});
    }
    for (; size - i >= 4; i += 4) {
        const uint32_t a = LoadWord(data + i);
        const uint32_t fa = FoldWord(a);
        const uint64_t s = uint64_t{Scramble(static_cast<int32_t>(a))};
        h = (h * kPrime) ^ s;
        f = (f * kPrime) ^ (fa == a ? s : uint64_t{Scramble(static_cast<int32_t>(fa))});
    }
    for (; i < size; ++i) {
        h = (h * kPrime) ^ uint64_t{Scramble(data[i])};
        f = (f * kPrime) ^ uint64_t{Scramble(FoldAscii(data[i]))};
    }
    _hash = h;
    _foldedHash = f;
}

dnsname::dnsname(Unchecked, std::string labels) noexcept : _labels(std::move(labels)) { Rehash(); }

dnsname::dnsname(std::string_view text) : _labels(NameFromText(text)) { Rehash(); }

dnsname::dnsname(WireReader& reader) {
    uint8_t form[kMaxWireNameLength];
    const size_t n = ReadName(reader, form);
    // ReadName yields only labels of 1 to 63 bytes, so the label-form check can fail only
    // for a form whose last label ends in a zero byte.
    if (n > 0 && form[n - 1] == 0) throw parse_error("invalid label");
    _labels.assign(reinterpret_cast<const char*>(form), n);
    Rehash();
}

dnsname::dnsname(const uint8_t* buffer, size_t& offset, size_t length) : _hash(kHashBasis), _foldedHash(kHashBasis) {
    if (buffer == nullptr) return;
    WireReader reader(buffer, length, offset);
    *this = dnsname(reader);
    offset = reader.Position();
}

dnsname dnsname::FromLabelForm(std::string labelForm) {
    dnsname name(Unchecked{}, std::move(labelForm));
    if (!IsValid(name._labels)) throw bad_dns_label(name.ToString());
    return name;
}

dnsname dnsname::FromLabel(std::string_view label) {
    if (label.size() > kMaxLabelLength) throw bad_dns_label(std::string(label));
    std::string form;
    form.reserve(label.size() + 1);
    form.push_back(static_cast<char>(label.size()));
    form.append(label);
    return FromLabelForm(std::move(form));
}

dnsname::dnsname(dnsname&& other) noexcept
    : _labels(std::move(other._labels)), _hash(other._hash), _foldedHash(other._foldedHash) {
    other._labels.clear();
    other._hash = kHashBasis;
    other._foldedHash = kHashBasis;
}

dnsname& dnsname::operator=(dnsname&& other) noexcept {
    if (this != &other) {
        _labels = std::move(other._labels);
        _hash = other._hash;
        _foldedHash = other._foldedHash;
        other._labels.clear();
        other._hash = kHashBasis;
        other._foldedHash = kHashBasis;
    }
    return *this;
}

dnsname& dnsname::operator+=(const dnsname& rest) {
    std::string form;
    form.reserve(_labels.size() + rest._labels.size());
    form.append(_labels).append(rest._labels);
    if (!IsValid(form)) throw bad_dns_label(rest.ToString());
    _labels = std::move(form);
    Rehash();
    return *this;
}

dnsname& dnsname::Append(std::string_view labelForm) {
    std::string form;
    form.reserve(_labels.size() + labelForm.size());
    form.append(_labels).append(labelForm);
    if (!IsValid(form)) throw bad_dns_label(dnsname(Unchecked{}, std::string(labelForm)).ToString());
    _labels = std::move(form);
    Rehash();
    return *this;
}

dnsname operator+(const dnsname& a, const dnsname& b) {
    dnsname result(a);
    result += b;
    return result;
}

bool dnsname::operator==(const dnsname& other) const noexcept {
    // Equal names have equal folded hashes, so most unequal ones stop here.
    if (_foldedHash != other._foldedHash || _labels.size() != other._labels.size()) return false;
    if (std::memcmp(_labels.data(), other._labels.data(), _labels.size()) == 0) return true;
    // Every constructor leaves labels of at most 63 bytes that end inside the form. Length
    // bytes are then below 'A', fold to themselves and match only themselves, so comparing
    // the whole forms with A-Z folded is the comparison label by label.
    return EqualsIgnoringAsciiCase(_labels, other._labels);
}

std::string dnsname::ToString() const {
    std::string text;
    text.reserve(_labels.size() + 1);
    size_t i = 0;
    while (i < _labels.size()) {
        const size_t length = static_cast<uint8_t>(_labels[i]);
        if (length == 0) break;
        const size_t available = std::min(length, _labels.size() - i - 1);
        text.append(_labels, i + 1, available).push_back('.');
        i += 1 + length;
    }
    return text;
}

std::string dnsname::EscapeLabel(std::string_view label) {
    std::string text;
    text.reserve(label.size() + 2);
    for (const char c : label) {
        if (c == '\0') {
            text += "\\000";
            continue;
        }
        if (c == '.' || c == '\\') text += '\\';
        text += c;
    }
    return text;
}

std::vector<std::string_view> dnsname::Labels() const {
    std::vector<std::string_view> labels;
    const std::string_view form(_labels);
    size_t i = 0;
    while (i < form.size()) {
        const size_t length = static_cast<uint8_t>(form[i]);
        if (length == 0 || length > form.size() - i - 1) break;
        labels.push_back(form.substr(i + 1, length));
        i += 1 + length;
    }
    return labels;
}

std::string_view dnsname::FirstLabel() const noexcept {
    if (_labels.empty()) return {};
    const size_t length = std::min<size_t>(static_cast<uint8_t>(_labels[0]), _labels.size() - 1);
    return std::string_view(_labels).substr(1, length);
}

dnsname dnsname::Parent() const {
    if (_labels.empty()) return dnsname();
    const size_t skip = std::min(_labels.size(), size_t{1} + static_cast<uint8_t>(_labels[0]));
    return dnsname(Unchecked{}, _labels.substr(skip));
}

std::string dnsname::NameFromStream(WireReader& reader) {
    uint8_t form[kMaxWireNameLength];
    const size_t n = ReadName(reader, form);
    return std::string(reinterpret_cast<const char*>(form), n);
}

std::string dnsname::NameFromStream(const uint8_t* buffer, size_t& offset, size_t length) {
    if (buffer == nullptr) {
        TMDNS_LOG(2, "dnsname::NameFromStream: buffer is null");
        throw std::invalid_argument("dnsname::NameFromStream: buffer is null");
    }
    WireReader reader(buffer, length, offset);
    std::string form = NameFromStream(reader);
    offset = reader.Position();
    return form;
}

// Writes the labels from index `from` of the label form, then the root label.
size_t dnsname::WriteLabels(size_t from, uint8_t* buffer, size_t offset, size_t limit) const {
    const size_t size = _labels.size() - from;
    // The label form is already the wire form; only the terminating zero is added.
    if (offset > limit || size + 1 > limit - offset) return SIZE_MAX;
    std::memcpy(buffer + offset, _labels.data() + from, size);
    buffer[offset + size] = 0;
    return offset + size + 1;
}

size_t dnsname::NameToStream(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const {
    // A zero length byte before the end would end the name early on the wire and turn the
    // rest of the name into garbage records; text such as "a..b" stores one.
    const std::string_view form(_labels);
    if (form.find('\0') != std::string_view::npos) {
        for (size_t i = 0; i < form.size(); i += 1 + static_cast<uint8_t>(form[i])) {
            if (form[i] == '\0') throw serialization_error("name contains an empty label");
        }
    }
    if (map.IsNoCompression()) {
        const size_t end = WriteLabels(0, buffer, offset, limit);
        if (end == SIZE_MAX) {
            TMDNS_LOG(3, "name could not be serialized");
            return offset;
        }
        return end;
    }

    const size_t mark = map.Size();
    size_t pos = offset;
    size_t i = 0;
    while (i < form.size()) {
        const std::string_view suffix = form.substr(i);
        const uint64_t hash = i == 0 ? _hash : HashBytes(reinterpret_cast<const uint8_t*>(suffix.data()), suffix.size());
        const uint64_t target = map.Find(hash);
        if (target != CompressionMap::kNone && target < pos && WrittenNameEquals(buffer, pos, target, suffix)) {
            if (target > 0x3FFF) throw serialization_error("name offset was too large");
            if (pos > limit || limit - pos < 2) {
                TMDNS_LOG(3, "name offset could not be serialized");
                map.Truncate(mark);
                return offset;
            }
            buffer[pos] = static_cast<uint8_t>(0xC0 | (target >> 8));
            buffer[pos + 1] = static_cast<uint8_t>(target & 0xFF);
            return pos + 2;
        }
        if (target != CompressionMap::kNone && target >= pos) throw serialization_error("name offset was too large");
        const size_t length = static_cast<uint8_t>(form[i]);
        if (pos > limit || length + 1 > limit - pos) {
            TMDNS_LOG(3, "name could not be serialized");
            map.Truncate(mark);
            return offset;
        }
        // Only offsets a pointer can reach are worth remembering.
        if (target == CompressionMap::kNone && pos <= 0x3FFF) map.Insert(hash, pos);
        std::memcpy(buffer + pos, form.data() + i, length + 1);
        pos += length + 1;
        i += length + 1;
    }
    if (pos >= limit) {
        TMDNS_LOG(3, "name could not be serialized");
        map.Truncate(mark);
        return offset;
    }
    buffer[pos] = 0;
    return pos + 1;
}

}  // namespace tmdns
