// How query names are taken apart, escaped into name text and reported.
#include <gtest/gtest.h>

#include "engine/query/browsequerier.h"
#include "engine/query/querynames.h"

namespace tmdns {
namespace {

TEST(QueryNames, SplitCountsLabelsFromTheEnd) {
    struct Case {
        const char* name;
        QueryNameParts parts;
    };
    // Labels are counted from the last one: it is the domain, the two before it the type, and the
    // one before those the instance, unescaped. Thus _printer._sub._http._tcp.local yields the
    // instance _sub, and _printer is dropped. Two labels leave one for the middle part.
    const Case cases[] = {
        {"myhost.local", {"", "myhost", "local"}},
        {"_http._tcp.local", {"", "_http._tcp", "local"}},
        {"My Printer._http._tcp.local", {"My Printer", "_http._tcp", "local"}},
        {"My\\.Printer._http._tcp.local", {"My.Printer", "_http._tcp", "local"}},
        {"_printer._sub._http._tcp.local", {"_sub", "_http._tcp", "local"}},
        {"local", {"", "", "local"}},
    };
    for (const Case& c : cases) {
        const QueryNameParts p = SplitQueryName(dnsname(c.name));
        EXPECT_EQ(p.instance, c.parts.instance) << c.name;
        EXPECT_EQ(p.middle, c.parts.middle) << c.name;
        EXPECT_EQ(p.domain, c.parts.domain) << c.name;
    }
}

TEST(QueryNames, FullNameTextEscapesWhatTheParserUndoes) {
    // Escapes are three decimal digits, not hex: a space (0x20) becomes \032 and the byte 0x7f
    // becomes \127. Dots and backslashes get a plain backslash in front.
    EXPECT_EQ(FullNameText("My Printer", "_http._tcp", "local"), "My\\032Printer._http._tcp.local");
    EXPECT_EQ(FullNameText("a.b\\c", "_http._tcp", "local"), "a\\.b\\\\c._http._tcp.local");
    EXPECT_EQ(FullNameText(std::string("x\x7f\x01", 3), "_http._tcp", "local"), "x\\127\\001._http._tcp.local");
    EXPECT_EQ(FullNameText("", "myhost", "local"), "myhost.local");
    for (const std::string label : {"My Printer", "a.b\\c", "Grüße [2]"}) {
        // Four labels prove that the dot inside a.b\c was not taken for a separator when the text
        // was parsed.
        const dnsname name(FullNameText(label, "_http._tcp", "local"));
        EXPECT_EQ(name.FirstLabel(), label);
        EXPECT_EQ(name.Labels().size(), 4u);
    }
}

TEST(QueryNames, ReportedTextEscapesOnlyTheLabelsBeforeTheServiceType) {
    EXPECT_EQ(ReportedNameText(dnsname::FromLabel("My.Printer") + dnsname("_http._tcp.local")),
              "My\\.Printer._http._tcp.local");
    EXPECT_EQ(ReportedNameText(dnsname::FromLabel("back\\slash") + dnsname("_http._tcp.local")),
              "back\\\\slash._http._tcp.local");
    EXPECT_EQ(ReportedNameText(dnsname("myhost.local")), "myhost.local");
    // Every reported text parses back into the name it reports.
    for (const std::string label : {"My.Printer", "a\\.b\\\\", "x\\000y", "Grüße [2]"}) {
        // FromLabel takes the text as one raw label. So x\000y holds a backslash and three digits
        // here, and its report must escape the backslash, or parsing would turn the four
        // characters into one zero byte.
        const dnsname name = dnsname::FromLabel(label) + dnsname("_http._tcp.local");
        EXPECT_EQ(dnsname(ReportedNameText(name)).LabelForm(), name.LabelForm()) << label;
    }
    const dnsname withZero = dnsname::FromLabel(std::string("a\0b", 3)) + dnsname("_http._tcp.local");
    EXPECT_EQ(dnsname(ReportedNameText(withZero)).LabelForm(), withZero.LabelForm());
    // Longer names are reported whole (a subtype's PTR name, say), not cut to four labels.
    EXPECT_EQ(ReportedNameText(dnsname("_printer._sub._http._tcp.local")), "_printer._sub._http._tcp.local");
}

TEST(QueryNames, ABrowseOfASubtypeAsksForItsSubName) {
    EXPECT_EQ(browsequerier::BrowseName("_http._tcp", "", "local"), dnsname("_http._tcp.local"));
    EXPECT_EQ(browsequerier::BrowseName("_http._tcp", "_printer", "local"), dnsname("_printer._sub._http._tcp.local"));
    // The subtype is one label even with a dot or space in it, so it has to come back whole as the
    // first label.
    EXPECT_EQ(browsequerier::BrowseName("_http._tcp", "sub.with dot", "local").FirstLabel(), "sub.with dot");
}

}  // namespace
}  // namespace tmdns
