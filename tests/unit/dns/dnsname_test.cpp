#include "engine/dns/dnsname.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/base/asciicase.h"
#include "test_support.h"

namespace tmdns {
namespace {

using test::Bytes;
using test::Data;
using test::ErrorOf;

struct TextCase {
    std::string text;
    std::string labels;  // expected label form, or
    std::string error;   // the invalid-argument text
};

TEST(DnsNameText, ParsesEscapesAndEnforcesLimits) {
    const std::string label63(63, 'x');
    const std::string label64(64, 'x');
    // 4 labels of 63 bytes give 256 label-form bytes; one more label "abc" gives 260, "abcd" 261.
    const std::string four63 = label63 + "." + label63 + "." + label63 + "." + label63;
    const std::string form63 = "\x3f" + label63;
    const std::vector<TextCase> cases = {
        {"printer.local", "\x07printer\x05local", ""},
        {"printer.local.", "\x07printer\x05local", ""},
        {"", "", ""},
        {"Printer\\.Lab.local", "\x0bPrinter.Lab\x05local", ""},
        {"a\\065b", "\x03" "aAb", ""},
        {"a\\046b", "\x03" "a.b", ""},
        {"a\\\\b", "\x03" "a\\b", ""},
        {"z\\000", Bytes({0x02, 'z', 0x00}), ""},
        {"a..b", Bytes({0x01, 'a', 0x00, 0x01, 'b'}), ""},
        {label63, form63, ""},
        {four63 + ".abc", form63 + form63 + form63 + form63 + "\x03" "abc", ""},
        {label64, "", "dname contains a label that is too long"},
        {four63 + ".abcd", "", "dname is too long"},
        // Empty labels add length bytes only; they count towards the limit as well (found by fuzzing).
        {four63 + ".ab..", form63 + form63 + form63 + form63 + "\x02" "ab" + Bytes({0x00}), ""},  // 260 bytes
        {four63 + ".ab...", "", "dname is too long"},                                              // 261 bytes
        {std::string(261, '.'), "", "dname is too long"},
        {"a\\256", "", "dname contains an invalid \\nnn escape sequence"},
        {"a\\12", "", "dname contains an invalid \\nnn escape sequence"},
        {"a\\1x2", "", "dname contains an invalid \\nnn escape sequence"},
        {"abc\\", "", "dname contains an invalid escape sequence"},
        {"a\\qb", "", "dname contains an invalid escape sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error.empty()) {
            EXPECT_EQ(dnsname(c.text).LabelForm(), c.labels);
        } else {
            EXPECT_EQ(ErrorOf<std::invalid_argument>([&] { dnsname n(c.text); }), c.error);
        }
    }
}

TEST(DnsNameText, ToStringWritesLabelsWithoutEscapes) {
    EXPECT_EQ(dnsname("Printer\\.Lab.local").ToString(), "Printer.Lab.local.");
    EXPECT_EQ(dnsname("printer.local").ToString(), "printer.local.");
    EXPECT_EQ(dnsname().ToString(), "");
    EXPECT_EQ(dnsname("a..b").ToString(), "a.");  // the walk stops at a zero length byte
}

// RFC 6763 section 4.3: a label written into name text escapes "." and "\\"; the text parser
// reads the escaped text back as exactly that one label.
TEST(DnsNameText, AnEscapedLabelReadsBackAsItself) {
    struct Case {
        std::string label;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"Printer", "Printer"},
        {"Dot.Name", "Dot\\.Name"},
        {"Back\\slash", "Back\\\\slash"},
        {"My Printer", "My Printer"},
        {"Grüße", "Grüße"},
        {"\\065", "\\\\065"},  // not read as a decimal escape
        {std::string("a\0b", 3), "a\\000b"},  // a zero byte survives a C string
        {std::string("\x01\x7f", 2), std::string("\x01\x7f", 2)},
        {std::string(63, '.'), [] {
             std::string t;
             for (int i = 0; i < 63; ++i) t += "\\.";
             return t;
         }()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dnsname::EscapeLabel(c.label), c.text) << c.text;
        const dnsname name(c.text + ".local");
        EXPECT_EQ(name.Labels(), (std::vector<std::string_view>{c.label, "local"})) << c.text;
    }
}

TEST(DnsNameForm, ValidityOfLabelForms) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"\x01" "a", true},
        {Bytes({0x01, 'a', 0x00}), true},         // a zero length byte as the very last byte
        {Bytes({0x01, 'a', 0x00, 0x01, 'b'}), false},  // zero length byte in the middle
        {"\x05" "abc", false},                   // label runs past the end
        {std::string(1, '\x40') + std::string(64, 'x'), false},  // label of 64 bytes
        {Bytes({0x01, 0x00}), false},            // ends exactly at a label's end in a zero byte
    };
    for (const auto& [form, valid] : cases) {
        EXPECT_EQ(dnsname::IsValid(form), valid) << testing::PrintToString(form);
    }
    EXPECT_EQ(ErrorOf<bad_dns_label>([] { dnsname::FromLabelForm("\x05" "abc"); }), "abc.");
    EXPECT_EQ(ErrorOf<bad_dns_label>([] { dnsname::FromLabel(std::string(64, 'y')); }), std::string(64, 'y'));
    EXPECT_EQ(dnsname::FromLabel("Dev 1").LabelForm(), "\x05" "Dev 1");
}

TEST(DnsNameHash, MatchesReferenceValuesAndIgnoresNothing) {
    // Reference values computed independently of this code.
    EXPECT_EQ(dnsname().Hash(), 0x811c9dc5u);
    EXPECT_EQ(dnsname("host.local").Hash(), 0xa111742bb9408d48u);
    EXPECT_EQ(dnsname("HOST.local").Hash(), 0x03498e2fbda0b435u);
    EXPECT_EQ(dnsname("local").Hash(), 0xce0a22ac48370b1du);
    // Bytes above 127 take the signed path of the word steps.
    const std::string high = Bytes({0xff, 0xfe, 0xfd, 0xfc, 0x80, 0x81, 0x82, 0x83, 0x01});
    EXPECT_EQ(dnsname::HashBytes(Data(high), high.size()), 0x34b0ccecfa6aed3bu);
}

// Schrage's method, the textbook form of the scramble step (Park and Miller, 1988).
uint32_t SchrageStep(int32_t x) {
    const int32_t q = x / 127773;
    const int32_t r = x % 127773;
    int32_t v = 16807 * r - 2836 * q;
    if (v < 0) v += 2147483647;
    return static_cast<uint32_t>(v);
}

TEST(DnsNameHash, ScrambleGivesSchragesValuesForEveryInput) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // The edges of the reduction: zero, the modulus and its neighbours, both signs, the
    // points where Schrage's quotient steps, and the words of bytes above 127.
    const std::vector<int32_t> edges = {0, 1, -1, 2, -2, kMax, kMax - 1, kMin, kMin + 1, 127773, -127773, 127772,
                                        -127772, 127774, 16807, -16807, 1 << 30, -(1 << 30), 0x7f7f7f7f,
                                        static_cast<int32_t>(0x80808080u), static_cast<int32_t>(0xfffefdfcu)};
    for (int32_t x : edges) EXPECT_EQ(dnsname::Scramble(x), SchrageStep(x)) << x;
    // And a stride through the whole range (all 2^32 inputs were compared once, outside the tests).
    for (int64_t x = kMin; x <= kMax; x += 9973) {
        ASSERT_EQ(dnsname::Scramble(static_cast<int32_t>(x)), SchrageStep(static_cast<int32_t>(x))) << x;
    }
    static_assert(dnsname::Scramble(1) == 16807);
}

// HashBytes over the label form with A-Z folded, byte by byte.
uint64_t FoldedReference(const dnsname& name) {
    std::string folded = name.LabelForm();
    for (char& c : folded) c = FoldAscii(c);
    return dnsname::HashBytes(Data(folded), folded.size());
}

TEST(DnsNameHash, FoldedHashIsTheHashOfTheFoldedForm) {
    // Capitals in every byte of a word, in the 4-byte step and in the byte tail; the bytes
    // next to the letters ('@' '[' '`' '{') and the letters' codes with bit 7 set (0xC1,
    // 0xDA) must not fold.
    const std::vector<std::string> texts = {"",
                                            "host.local",
                                            "MyHost.local",
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ.local",
                                            "abcdefgh.LOC",
                                            "abcdefghijk.LOCAL",
                                            "Lab Printer 3._ipp._tcp.local",
                                            "\\064\\091\\096\\123\\193\\218\\225Z.x",
                                            "@[`{AZaz.\\193\\218\\225\\250",
                                            "xY"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const dnsname name(text);
        EXPECT_EQ(name.FoldedHash(), FoldedReference(name));
        EXPECT_EQ(name.Hash(), dnsname::HashBytes(Data(name.LabelForm()), name.LabelForm().size()));
    }
    EXPECT_EQ(dnsname("HOST.Local").FoldedHash(), dnsname("host.local").Hash());
    EXPECT_NE(dnsname("\\193.x").FoldedHash(), dnsname("\\225.x").FoldedHash());
}

TEST(DnsNameHash, BothHashesFollowEveryChangeOfTheName) {
    const dnsname lower("a.b.local");
    dnsname name("A");
    name += dnsname("B.Local");
    EXPECT_EQ(name.FoldedHash(), lower.Hash());
    EXPECT_EQ(name.Hash(), dnsname("A.B.Local").Hash());
    dnsname appended("A");
    appended.Append(dnsname("B.LOCAL").LabelForm());
    EXPECT_EQ(appended.FoldedHash(), lower.Hash());
    EXPECT_EQ(dnsname("X.A.B.Local").Parent().FoldedHash(), lower.Hash());
    EXPECT_EQ((dnsname::FromLabel("A") + dnsname("b.LOCAL")).FoldedHash(), lower.Hash());
    EXPECT_EQ(dnsname::FromLabelForm(dnsname("A.B.local").LabelForm()).FoldedHash(), lower.Hash());

    dnsname assigned("other.name");
    assigned = name;
    EXPECT_EQ(assigned.FoldedHash(), lower.Hash());
    dnsname moved(std::move(assigned));
    EXPECT_EQ(moved.FoldedHash(), lower.Hash());
    EXPECT_EQ(assigned.FoldedHash(), dnsname().FoldedHash());
    assigned = std::move(moved);
    EXPECT_EQ(assigned.FoldedHash(), lower.Hash());
    EXPECT_EQ(moved.FoldedHash(), dnsname().FoldedHash());

    // Read from the wire, with a compression pointer.
    const std::string message = std::string(12, '\0') + Bytes({0x05, 'L', 'o', 'C', 'a', 'L', 0x00, 0x01, 'B', 0xc0, 12});
    size_t offset = 19;
    EXPECT_EQ(dnsname(Data(message), offset, message.size()).FoldedHash(), dnsname("b.local").Hash());
}

TEST(DnsNameEquality, FoldsAsciiLettersOnly) {
    EXPECT_EQ(dnsname("HOST.local"), dnsname("host.local"));
    EXPECT_NE(dnsname("HOST.local").Hash(), dnsname("host.local").Hash());
    EXPECT_EQ(dnsname(), dnsname(""));
    EXPECT_NE(dnsname("host.local"), dnsname("host.locale"));
    EXPECT_NE(dnsname("ab.local"), dnsname("a.blocal"));  // same bytes, other label boundaries
    EXPECT_NE(dnsname("\\192.local"), dnsname("\\224.local"));  // 0xC0 and 0xE0 are not letters
    EXPECT_NE(dnsname("[.local"), dnsname("{.local"));  // neither are '[' and '{'
}

TEST(DnsNameOps, ConcatenationMoveAndParts) {
    const dnsname instance = dnsname::FromLabel("Dev.1");
    const dnsname full = instance + dnsname("_zel-qa._tcp.local");
    EXPECT_EQ(full.LabelForm(), "\x05" "Dev.1\x07_zel-qa\x04_tcp\x05local");
    EXPECT_EQ(full.Hash(), dnsname::HashBytes(Data(full.LabelForm()), full.LabelForm().size()));
    EXPECT_EQ(full.FirstLabel(), "Dev.1");
    EXPECT_EQ(full.Parent(), dnsname("_zel-qa._tcp.local"));
    EXPECT_EQ(full.Labels().size(), 4u);
    // A relative part ending in a zero label cannot be completed.
    EXPECT_EQ(ErrorOf<bad_dns_label>([] { dnsname("a..") + dnsname("local"); }), "local.");

    dnsname moved(full);
    dnsname target(std::move(moved));
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.Hash(), dnsname().Hash());
    EXPECT_EQ(target, full);
}

struct StreamCase {
    const char* what;
    std::string message;
    size_t offset;
    std::string labels;  // expected form when no error
    size_t end;          // expected offset behind the name
    std::string error;
};

TEST(DnsNameStream, ReadsNamesAndRejectsBadCompression) {
    // A 12-byte header stand-in so that offsets look like a message's.
    const std::string h(12, '\0');
    const std::string local = Bytes({0x05, 'l', 'o', 'c', 'a', 'l', 0x00});  // at 12
    const std::vector<StreamCase> cases = {
        {"plain name", h + local, 12, "\x05local", 19, ""},
        {"empty name", h + Bytes({0x00}), 12, "", 13, ""},
        {"offset at the end", h, 12, "", 12, ""},
        {"pointer back", h + local + Bytes({0x01, 'a', 0xc0, 12}), 19, "\x01" "a\x05local", 23, ""},
        {"pointer to a pointer target chain",
         h + local + Bytes({0x01, 'b', 0xc0, 12}) + Bytes({0x01, 'c', 0xc0, 19}), 23,
         "\x01" "c\x01" "b\x05local", 27, ""},
        {"name runs to the end", h + Bytes({0x01, 'a'}), 12, "\x01" "a", 14, ""},
        {"pointer to itself", h + Bytes({0xc0, 12}), 12, "", 0, "compressed label contains invalid offset"},
        {"pointer forward", h + Bytes({0xc0, 14, 0x00}), 12, "", 0, "compressed label contains invalid offset"},
        {"pointer into its own labels", h + Bytes({0x01, 'a', 0xc0, 12}), 12, "", 0,
         "compressed label contains invalid offset"},
        {"pointer to a pointer", h + local + Bytes({0xc0, 12, 0xc0, 19}), 21, "", 0,
         "compressed offset must point to uncompressed label"},
        {"pointer cut", h + Bytes({0xc0}), 12, "", 0, "no room in buffer for 2nd byte of compressed offset"},
        {"label type 01", h + Bytes({0x40, 0x00}), 12, "", 0, "unsupported label type"},
        {"label type 10", h + Bytes({0x80, 0x00}), 12, "", 0, "illegal label length"},
        {"label past the end", h + Bytes({0x05, 'a', 'b'}), 12, "", 0, "label length exceeds buffer size"},
        // Found by fuzzing: a last label ending in a zero byte fails the label-form check.
        {"last label ends in a zero byte", h + Bytes({0x02, 'a', 0x00, 0x00}), 12, "", 0, "invalid label"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t offset = c.offset;
        if (c.error.empty()) {
            dnsname name(Data(c.message), offset, c.message.size());
            EXPECT_EQ(name.LabelForm(), c.labels);
            EXPECT_EQ(offset, c.end);
        } else {
            EXPECT_EQ(ErrorOf<parse_error>([&] { dnsname(Data(c.message), offset, c.message.size()); }), c.error);
        }
    }
}

TEST(DnsNameStream, RefusesNamesLongerThan255BytesAfterDecompression) {
    // Five names of 50-byte labels, each pointing to the previous one: every pointer is
    // legal, but the last name decompresses to 5 * 51 + 1 = 256 wire bytes (RFC 1035 2.3.4).
    std::string message(12, '\0');
    std::vector<size_t> starts;
    for (int i = 0; i < 5; ++i) {
        starts.push_back(message.size());
        message += static_cast<char>(50);
        message += std::string(50, static_cast<char>('a' + i));
        if (i == 0) {
            message += '\0';
        } else {
            message += static_cast<char>(0xC0 | (starts[i - 1] >> 8));
            message += static_cast<char>(starts[i - 1] & 0xFF);
        }
    }
    size_t offset = starts[3];  // four labels: 205 bytes, accepted
    EXPECT_EQ(dnsname(Data(message), offset, message.size()).LabelForm().size(), 204u);
    offset = starts[4];
    EXPECT_EQ(ErrorOf<parse_error>([&] { dnsname(Data(message), offset, message.size()); }), "name exceeds 255 bytes");
}

TEST(DnsNameStream, NullBufferGivesEmptyNameAndNameFromStreamThrows) {
    size_t offset = 0;
    EXPECT_TRUE(dnsname(nullptr, offset, 10).empty());
    const std::string error = ErrorOf<std::invalid_argument>([&] { dnsname::NameFromStream(nullptr, offset, 10); });
    EXPECT_NE(error.find("buffer is null"), std::string::npos);
}

TEST(DnsNameWrite, CompressesSecondNameAgainstFirst) {
    uint8_t buffer[64];
    std::memset(buffer, 0xCD, sizeof buffer);
    CompressionMap map;
    size_t pos = dnsname("a.local").NameToStream(map, buffer, 12, sizeof buffer);
    ASSERT_EQ(pos, 21u);
    pos = dnsname("b.local").NameToStream(map, buffer, pos, sizeof buffer);
    ASSERT_EQ(pos, 25u);
    const std::string written(reinterpret_cast<char*>(buffer) + 12, 13);
    EXPECT_EQ(written, Bytes({0x01, 'a', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00,  // a.local at 12
                              0x01, 'b', 0xc0, 14}));                          // b + pointer to local
    // The same name again is one pointer to its first occurrence.
    EXPECT_EQ(dnsname("a.local").NameToStream(map, buffer, pos, sizeof buffer), pos + 2);
    EXPECT_EQ(buffer[pos], 0xc0);
    EXPECT_EQ(buffer[pos + 1], 12);
    // Both read back.
    size_t offset = 21;
    EXPECT_EQ(dnsname(buffer, offset, pos + 2), dnsname("b.local"));
}

// A map hit is only a candidate: the bytes written there decide, read through their own
// pointers. A hit on other bytes (as a hash collision gives) is written out in full.
TEST(DnsNameWrite, ConfirmsEveryHitAgainstTheWrittenBytes) {
    uint8_t buffer[96];
    std::memset(buffer, 0xCD, sizeof buffer);
    CompressionMap map;
    size_t pos = dnsname("a.local").NameToStream(map, buffer, 12, sizeof buffer);  // 12..20
    pos = dnsname("b.local").NameToStream(map, buffer, pos, sizeof buffer);        // 21: b, pointer to 14
    ASSERT_EQ(pos, 25u);
    // A suffix found through the pointer of b.local.
    const size_t c = pos;
    pos = dnsname("c.b.local").NameToStream(map, buffer, pos, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + c, pos - c), Bytes({0x01, 'c', 0xc0, 21}));

    // "other" filed under the hash of "local", and "B.local" under that of "b.local": neither
    // may stand for the name whose hash it carries.
    CompressionMap forged;
    const size_t o = dnsname("x.other").NameToStream(forged, buffer, 40, sizeof buffer);  // 40..48
    forged.Insert(dnsname("local").Hash(), 42);
    const size_t end = dnsname("y.local").NameToStream(forged, buffer, o, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + o, end - o),
              Bytes({0x01, 'y', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00}));
    CompressionMap cased;
    const size_t upper = dnsname("B.local").NameToStream(cased, buffer, 60, sizeof buffer);  // 60..68
    cased.Insert(dnsname("b.local").Hash(), 60);
    const size_t lower = dnsname("b.local").NameToStream(cased, buffer, upper, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + upper, lower - upper), Bytes({0x01, 'b', 0xc0, 62}));
    size_t offset = upper;
    EXPECT_EQ(dnsname(buffer, offset, lower).ToString(), "b.local.");
}

TEST(DnsNameWrite, NoRoomLeavesOffsetAndMapUnchanged) {
    test::Traces traces(3);
    uint8_t buffer[32];
    const dnsname name("a.local");  // 9 wire bytes
    for (CompressionMap* map : {&NoCompression, static_cast<CompressionMap*>(nullptr)}) {
        CompressionMap fresh;
        CompressionMap& m = map ? *map : fresh;
        // Room for both labels (8 bytes) but not for the final zero.
        EXPECT_EQ(name.NameToStream(m, buffer, 12, 20), 12u);
        EXPECT_EQ(m.Size(), 0u);
        EXPECT_EQ(name.NameToStream(m, buffer, 12, 21), 21u);
    }
    EXPECT_TRUE(traces.Has(3, "name could not be serialized"));

    // No room for a pointer: the map keeps only what was written before.
    CompressionMap map;
    ASSERT_EQ(name.NameToStream(map, buffer, 12, 32), 21u);
    const size_t entries = map.Size();
    EXPECT_EQ(dnsname("b.local").NameToStream(map, buffer, 21, 24), 21u);
    EXPECT_EQ(map.Size(), entries);
    EXPECT_TRUE(traces.Has(3, "name offset could not be serialized"));
}

TEST(DnsNameWrite, EmptyNameIsOneZeroByteAndEmptyLabelsAreRefused) {
    uint8_t buffer[16] = {0xff};
    CompressionMap map;
    EXPECT_EQ(dnsname().NameToStream(map, buffer, 0, sizeof buffer), 1u);
    EXPECT_EQ(buffer[0], 0);
    size_t offset = 0;
    EXPECT_TRUE(dnsname(buffer, offset, 1).empty());
    EXPECT_EQ(offset, 1u);
    // "a..b" holds a zero length byte that would end the name early on the wire.
    EXPECT_EQ(ErrorOf<serialization_error>([&] { dnsname("a..b").NameToStream(map, buffer, 0, sizeof buffer); }),
              "name contains an empty label");
}

}  // namespace
}  // namespace tmdns
