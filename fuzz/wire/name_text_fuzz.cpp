// Name text round trip: arbitrary bytes as dotted text. A name that the text parser accepts
// must print, must write (uncompressed and compressed) and read back to the same label form
// and hash, and its printed text must parse back to it when no label holds "." or "\"; with
// every label escaped (dnsname::EscapeLabel) it parses back to it always.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns/dnsname.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool HasEmptyLabel(const std::string& form) {
    for (size_t i = 0; i < form.size(); i += 1 + static_cast<uint8_t>(form[i]))
        if (form[i] == '\0') return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tmdns::dnsname name;
    try {
        name = tmdns::dnsname(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const std::string& form = name.LabelForm();
    Check(form.size() <= tmdns::dnsname::kMaxTextNameLength);
    const std::string printed = name.ToString();

    std::vector<uint8_t> buffer(12 + 2 * (form.size() + 1) + 2, 0xCD);
    tmdns::CompressionMap map;
    size_t end = 0;
    try {
        end = name.NameToStream(tmdns::NoCompression, buffer.data(), 12, buffer.size());
    } catch (const tmdns::serialization_error&) {
        Check(HasEmptyLabel(form));
        return 0;
    }
    Check(!HasEmptyLabel(form));
    Check(end == 12 + form.size() + 1);
    // Written twice with compression: the second copy is one pointer (a name too long to
    // be read back is never pointed at, since the writer confirms each pointer by reading).
    const bool fitsWire = form.size() + 1 <= tmdns::dnsname::kMaxWireNameLength;  // RFC 1035 section 2.3.4
    // A form whose last label ends in a zero byte fails the label-form check when read.
    const bool readable = fitsWire && tmdns::dnsname::IsValid(form);
    const size_t first = name.NameToStream(map, buffer.data(), 12, buffer.size());
    Check(first == end);
    const size_t second = name.NameToStream(map, buffer.data(), first, buffer.size());
    if (fitsWire) Check(second == first + (form.empty() ? 1 : 2));

    for (size_t start : {size_t{12}, first}) {
        size_t offset = start;
        try {
            const tmdns::dnsname back(buffer.data(), offset, second);
            Check(readable);
            Check(back.LabelForm() == form && back.Hash() == name.Hash() && back == name);
            Check(offset == (start == 12 ? first : second));
        } catch (const tmdns::parse_error&) {
            Check(!readable);
        }
    }

    bool plain = true;
    for (std::string_view label : name.Labels()) plain = plain && label.find_first_of(".\\") == std::string_view::npos;
    if (plain) {
        const tmdns::dnsname again(printed);
        Check(again.LabelForm() == form);
    }
    std::string escaped;
    for (std::string_view label : name.Labels()) escaped += tmdns::dnsname::EscapeLabel(label) + ".";
    Check(tmdns::dnsname(escaped).LabelForm() == form);
    return 0;
}
