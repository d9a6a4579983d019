// wire_inspect: the DNS codec seen from outside, for the cross-check against dnspython.
//
//   wire_inspect parse FILE     reads one datagram and prints a header line and one
//                               canonical line per record, or "error: TEXT" (exit 3)
//   wire_inspect build PREFIX   reads a message description on stdin, serializes it and
//                               writes PREFIX.0, PREFIX.1, ... (one file per datagram),
//                               printing "datagram PATH SIZE" per file; a serialization
//                               error prints "error: TEXT" (exit 3)
//
// Canonical text (the same in both directions):
//   header ID FLAGS                                   (decimal, FLAGS as 0xhhhh)
//   question NAME TYPE CLASS QU
//   answer|authority|additional NAME TYPE CLASS CF TTL RDATA
// NAME: labels joined by ".", with a final "."; the root is ".". Bytes other than a-z, 0-9,
// "-" and "_" print as \DDD; parse prints A-Z folded to a-z (build keeps the case given).
// TYPE and CLASS are decimal (CLASS without its top bit), QU and CF are 0 or 1.
// RDATA: A dotted quad; AAAA 32 hex digits; PTR NAME; SRV PRIORITY WEIGHT PORT NAME;
// TXT each string as "HEX" (an empty string as ""); NSEC NEXTNAME then the types of its
// bitmap in decimal; any other type \# LENGTH HEX (RFC 3597 section 5).
// In build mode a line "unicast" marks the message as a unicast reply.
#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsrecords.h"

using namespace tmdns;

namespace {

// Indexed by section number in both directions: RecordLine turns the index into a word, and Build
// turns the word back into an index that it casts to MessageSection. The order must therefore
// match that enum.
constexpr const char* kSectionNames[kSectionCount] = {"question", "answer", "authority", "additional"};

// ---- canonical text ----

std::string NameText(std::string_view form, bool fold) {
    if (form.empty()) return ".";
    std::string text;
    size_t i = 0;
    while (i < form.size()) {
        const size_t length = static_cast<uint8_t>(form[i++]);
        // The second condition stops the copy at the end of the form even when the length byte
        // promises more.
        for (size_t k = 0; k < length && i < form.size(); ++k, ++i) {
            char c = form[i];
            if (fold && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '_';
            if (plain) {
                text.push_back(c);
            } else {
                char escape[8];
                // Three padded decimal digits keep the text unambiguous: a dot inside a label
                // prints as \046, so it cannot be taken for a separator, and a backslash prints as
                // \092. The inner cast to uint8_t keeps bytes above 127 from turning into huge
                // values where char is signed.
                std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(static_cast<uint8_t>(c)));
                text.append(escape);
            }
        }
        text.push_back('.');
    }
    return text;
}

std::string Hex(std::string_view bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    for (char c : bytes) {
        // The cast comes before the shift because a negative char would give a negative index into
        // the digits.
        text.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
        text.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
    }
    return text;
}

// The format is chosen by the runtime class of the record, not by its type number. Each branch has
// to print what Record reads back for the same type, so a change to one needs the matching change
// in the other.
std::string RdataText(const dnsresrecord& r) {
    std::ostringstream out;
    if (const auto* a = dynamic_cast<const dnsa*>(&r)) {
        const auto& v = a->GetAddress();
        // unsigned{} is needed because the stream would print a uint8_t as a character rather than
        // a number.
        out << unsigned{v[0]} << '.' << unsigned{v[1]} << '.' << unsigned{v[2]} << '.' << unsigned{v[3]};
    } else if (const auto* aaaa = dynamic_cast<const dnsaaaa*>(&r)) {
        const auto& v = aaaa->GetAddress();
        out << Hex(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    } else if (const auto* ptr = dynamic_cast<const dnsptr*>(&r)) {
        out << NameText(ptr->Target().LabelForm(), true);
    } else if (const auto* srv = dynamic_cast<const dnssrv*>(&r)) {
        out << srv->Priority() << ' ' << srv->Weight() << ' ' << srv->HostPort() << ' '
            << NameText(srv->Target().LabelForm(), true);
    } else if (const auto* txt = dynamic_cast<const dnstxt*>(&r)) {
        bool first = true;
        for (std::string_view s : txt->StringViews()) {
            // The first byte of each view is the length byte, which is not part of the text and is
            // cut off. An empty string still prints as a pair of quotes, so it stays distinct from
            // having no string at all.
            out << (first ? "" : " ") << '"' << Hex(s.substr(1)) << '"';
            first = false;
        }
    } else if (const auto* nsec = dynamic_cast<const dnsnsec*>(&r)) {
        out << NameText(nsec->NextName().LabelForm(), true);
        const std::string& bitmap = nsec->Bitmap();
        // Bit i counts from the most significant bit of the first byte, so the types come out in
        // ascending order. In block 0, a bitmap whose fifth byte is 0x40 has bit 4 * 8 + 1 = 33
        // set and prints 33.
        for (size_t i = 0; i < bitmap.size() * 8; ++i) {
            if (static_cast<uint8_t>(bitmap[i / 8]) & (0x80 >> (i % 8))) out << ' ' << (nsec->Block() * 256 + i);
        }
    } else if (const auto* unknown = dynamic_cast<const dnsresunknown*>(&r)) {
        const std::string& data = *unknown->Rdata();
        out << "\\# " << data.size();
        // With no data the HEX field is left out along with its space, and Record accepts a length
        // of 0 with nothing after it.
        if (!data.empty()) out << ' ' << Hex(data);
    } else {
        out << "?";
    }
    return out.str();
}

std::string RecordLine(size_t section, const dnsrecord& r) {
    std::ostringstream out;
    out << kSectionNames[section] << ' ' << NameText(r.Name().LabelForm(), true) << ' ' << r.Type() << ' '
        << r.Class() << ' ' << (r.CacheFlush() ? 1 : 0);
    // Only resource records carry a TTL and data; for anything else the line ends after the flag.
    if (const auto* rr = dynamic_cast<const dnsresrecord*>(&r)) out << ' ' << rr->Ttl() << ' ' << RdataText(*rr);
    return out.str();
}

// Returns 2 when the file cannot be opened and 3 when the codec rejects the bytes, so a caller can
// tell a setup problem from a verdict on the datagram.
int Parse(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "wire_inspect: cannot read " << path << "\n";
        return 2;
    }
    // The extra parentheses around the first iterator are required: without them the line would
    // declare a function instead of a string.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try {
        // The constructor does the parsing before anything is printed, so when it throws
        // parse_error the output holds the error line alone, with no header in front.
        DnsMessage m(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr, 0);
        char flags[8];
        std::snprintf(flags, sizeof flags, "0x%04x", unsigned{m._flags});
        std::cout << "header " << m._id << ' ' << flags << "\n";
        for (size_t s = 0; s < kSectionCount; ++s)
            for (const auto& r : m._sections[s]) std::cout << RecordLine(s, *r) << "\n";
    } catch (const parse_error& e) {
        std::cout << "error: " << e.what() << "\n";
        return 3;
    }
    return 0;
}

// ---- description to message ----

struct DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes two digits at a time, so "6162" becomes "ab" and an empty string gives no bytes. An odd
// length is refused up front because the last digit would have no partner.
std::string Unhex(const std::string& hex) {
    if (hex.size() % 2) throw DescriptionError("odd hex string: " + hex);
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The root is spelled "." in the text but is a default-constructed dnsname, the counterpart of the
// empty form in NameText.
dnsname Name(const std::string& text) { return text == "." ? dnsname() : dnsname(text); }

unsigned long Number(std::istream& in, const char* what) {
    std::string token;
    if (!(in >> token)) throw DescriptionError(std::string("missing ") + what);
    size_t used = 0;
    // Base 0 lets the prefix choose the base, so flags may be written as 0x8400 and other fields
    // in decimal. A leading zero means octal: 010 reads as 8.
    const unsigned long v = std::stoul(token, &used, 0);
    // stoul stops quietly at the first character it cannot use, so comparing the count with the
    // token length is what rejects input such as "12x".
    if (used != token.size()) throw DescriptionError(std::string("bad ") + what + ": " + token);
    return v;
}

std::string Token(std::istream& in, const char* what) {
    std::string token;
    if (!(in >> token)) throw DescriptionError(std::string("missing ") + what);
    return token;
}

// Consumes the rest of a description line, after Build has taken the section word. Fields are read
// into locals one statement at a time because C++ does not fix the order in which function
// arguments are evaluated, and reads placed side by side in one call could swap fields.
std::shared_ptr<dnsrecord> Record(std::istream& in, size_t section) {
    const dnsname name = Name(Token(in, "name"));
    const auto type = static_cast<uint16_t>(Number(in, "type"));
    const auto rrclass = static_cast<uint16_t>(Number(in, "class"));
    const bool flag = Number(in, "flag") != 0;
    // A question ends here: its flag is the QU bit, and it has neither TTL nor data.
    if (section == Questions) return std::make_shared<dnsquestion>(name, type, rrclass, flag);
    const auto ttl = static_cast<uint32_t>(Number(in, "ttl"));
    switch (type) {
        case dnstype::A: {
            dnsa::Address a{};
            if (inet_pton(AF_INET, Token(in, "address").c_str(), a.data()) != 1) throw DescriptionError("bad A");
            return std::make_shared<dnsa>(name, rrclass, flag, ttl, a);
        }
        case dnstype::AAAA: {
            const std::string bytes = Unhex(Token(in, "address"));
            dnsaaaa::Address a{};
            // The size has to match before the copy, which writes into a fixed-size array without
            // a bound of its own.
            if (bytes.size() != a.size()) throw DescriptionError("bad AAAA");
            std::copy(bytes.begin(), bytes.end(), a.begin());
            return std::make_shared<dnsaaaa>(name, rrclass, flag, ttl, a);
        }
        case dnstype::PTR:
            return std::make_shared<dnsptr>(name, rrclass, flag, ttl, Name(Token(in, "target")));
        case dnstype::SRV: {
            const auto priority = static_cast<uint16_t>(Number(in, "priority"));
            const auto weight = static_cast<uint16_t>(Number(in, "weight"));
            const auto port = static_cast<uint16_t>(Number(in, "port"));
            // The description gives the port in host order, while the constructor is handed
            // network order; RdataText prints it through HostPort(). The target is the only field
            // read inside the call, so it comes after the port.
            return std::make_shared<dnssrv>(name, rrclass, flag, ttl, priority, weight, htons(port),
                                            Name(Token(in, "target")));
        }
        case dnstype::TXT: {
            auto strings = std::make_shared<dnstxt::Strings>();
            std::string token;
            while (in >> token) {
                // The size test rejects a lone quote, which would otherwise pass as both the
                // opening and the closing one.
                if (token.size() < 2 || token.front() != '"' || token.back() != '"')
                    throw DescriptionError("bad TXT string: " + token);
                const std::string bytes = Unhex(token.substr(1, token.size() - 2));
                if (bytes.size() > 255) throw DescriptionError("TXT string too long");
                // Each string is stored with its length byte first, the layout RdataText expects:
                // "6162" in quotes becomes the bytes 2, 'a', 'b'. One byte can hold at most 255,
                // hence the check above.
                auto s = std::make_shared<std::string>(1, static_cast<char>(bytes.size()));
                s->append(bytes);
                strings->push_back(std::move(s));
            }
            return std::make_shared<dnstxt>(name, rrclass, flag, ttl, strings);
        }
        case dnstype::NSEC: {
            const dnsname next = Name(Token(in, "next name"));
            std::string bitmap;
            unsigned long t = 0;
            while (in >> t) {
                if (t > 255) throw DescriptionError("NSEC type outside window block 0");
                // Grows the bitmap just far enough for the bit about to be set. Type 33 needs byte
                // 33 / 8 = 4, so the size becomes 5, and the mask is 0x80 >> 1 = 0x40. The last
                // byte is thus never zero, types may come in any order, and a repeated type
                // changes nothing.
                if (bitmap.size() <= t / 8) bitmap.resize(t / 8 + 1, '\0');
                bitmap[t / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[t / 8]) | (0x80 >> (t % 8)));
            }
            return std::make_shared<dnsnsec>(name, rrclass, flag, ttl, next, 0, bitmap);
        }
        default: {
            if (Token(in, "\\#") != "\\#") throw DescriptionError("unknown type needs \\# LENGTH HEX");
            const unsigned long length = Number(in, "length");
            std::string hex;
            in >> hex;
            // HEX is read without Token because it may be absent: it then stays empty and decodes
            // to zero bytes, which matches only a length of 0.
            const std::string bytes = Unhex(hex);
            if (bytes.size() != length) throw DescriptionError("\\# length does not match");
            return std::make_shared<dnsresunknown>(name, type, rrclass, flag, ttl,
                                                   std::make_shared<const std::string>(bytes));
        }
    }
}

// Works in two stages with different exit codes: a bad description goes to stderr with 2, while a
// message the codec refuses to serialize is a result, printed on stdout with 3. No file is created
// until serialization has succeeded.
int Build(const std::string& prefix) {
    DnsQueryMessage m;
    std::string line;
    size_t lineNumber = 0;
    try {
        while (std::getline(std::cin, line)) {
            // Counted before blank and comment lines are skipped, so the number in an error
            // message matches the input.
            ++lineNumber;
            std::istringstream in(line);
            std::string word;
            if (!(in >> word) || word[0] == '#') continue;
            if (word == "header") {
                m._id = static_cast<uint16_t>(Number(in, "id"));
                m._flags = static_cast<uint16_t>(Number(in, "flags"));
            } else if (word == "unicast") {
                m._replyMode = ReplyMode::Unicast;
            } else {
                // kSectionCount is one past the last valid index and serves as "not found".
                size_t section = kSectionCount;
                for (size_t s = 0; s < kSectionCount; ++s)
                    if (word == kSectionNames[s]) section = s;
                if (section == kSectionCount) throw DescriptionError("unknown line kind: " + word);
                m.AddRecord(static_cast<MessageSection>(section), Record(in, section));
            }
        }
    } catch (const std::exception& e) {
        // Description mistakes and values the record constructors refuse.
        std::cerr << "wire_inspect: line " << lineNumber << ": " << e.what() << "\n";
        return 2;
    }
    std::vector<DnsMessage::Datagram> datagrams;
    try {
        datagrams = m.Serialize();
    } catch (const serialization_error& e) {
        std::cout << "error: " << e.what() << "\n";
        return 3;
    }
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const std::string path = prefix + "." + std::to_string(i);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(datagrams[i].data()), static_cast<std::streamsize>(datagrams[i].size()));
        if (!out) {
            std::cerr << "wire_inspect: cannot write " << path << "\n";
            return 2;
        }
        // Printed only after the stream reports no error, in datagram order, so line i names the
        // file ending in .i.
        std::cout << "datagram " << path << ' ' << datagrams[i].size() << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any other argument count leaves the mode empty, which matches neither command and falls
    // through to the usage text. argv[2] is therefore read only when it exists.
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode == "parse") return Parse(argv[2]);
    if (mode == "build") return Build(argv[2]);
    std::cerr << "usage: wire_inspect parse FILE | wire_inspect build PREFIX < description\n";
    return 2;
}
