// The argument rules of the browse and query entry points, in their order, and that a
// refused start registers nothing.
#include <gtest/gtest.h>

#include "engine/api/instancename.h"
#include "engine/api/queryargs.h"
#include "engine/api/tmdns.h"
#include "engine/query/querymgr.h"

namespace tmdns {
namespace {

// Index 2 is the one interface that exists for these tests, so 9 in the tables is unknown. The
// tables also expect success for index 0, for which this returns false, so the checks must accept
// 0 without relying on this answer.
bool OnlyInterfaceTwo(uint32_t ifindex) { return ifindex == 2; }

TEST(QueryArgs, BrowseChecksInOrder) {
    // Serves only as a non-null handle address; its value is not looked at in this test.
    uint64_t h = 0;
    struct Case {
        uint64_t* handle;
        uint32_t ifindex;
        const char* type;
        const char* domain;
        TMDNS_Status expected;
    };
    // The first rows are wrong in several arguments at once, and the expected status names the
    // check that must come first: handle, then interface, then service type, then domain. Row
    // three, for example, has a null type and the domain "x" and must give TMDNS_BadServiceType.
    // Letter case matters for the domain ("Local" is refused) but not for the service type
    // ("_HTTP._TCP" passes).
    const Case cases[] = {
        {nullptr, 9, nullptr, "x", TMDNS_NullArgument},
        {&h, 9, nullptr, "x", TMDNS_UnknownInterface},
        {&h, 2, nullptr, "x", TMDNS_BadServiceType},
        {&h, 0, "_http._tcp.local", nullptr, TMDNS_BadServiceType},
        {&h, 0, "http._tcp", nullptr, TMDNS_BadServiceType},
        {&h, 0, "_http._tcp,_a,_b", nullptr, TMDNS_BadServiceType},  // one name per browse
        {&h, 0, "_http._tcp", "local.", TMDNS_BadDomain},
        {&h, 0, "_http._tcp", "Local", TMDNS_BadDomain},
        {&h, 0, "_http._tcp", nullptr, TMDNS_Success},
        {&h, 2, "_http._tcp,_printer", "", TMDNS_Success},
        {&h, 0, "_abcdefghijklm._udp", "local", TMDNS_Success},
        {&h, 0, "_spotify-connect._tcp", nullptr, TMDNS_Success},  // 15 characters
        {&h, 0, "_spotify-connect1._tcp", nullptr, TMDNS_BadServiceType},
        {&h, 0, "_HTTP._TCP", nullptr, TMDNS_Success},
        {&h, 0, "_printer._sub._http._tcp", nullptr, TMDNS_Success},
        {&h, 0, "_printer._sub._http._tcp,_color", nullptr, TMDNS_BadServiceType},  // two subtypes
    };
    for (const Case& c : cases) {
        BrowseRequest request;
        EXPECT_EQ(CheckBrowseArguments(c.handle, c.ifindex, c.type, c.domain, &OnlyInterfaceTwo, request), c.expected)
            << (c.type ? c.type : "(null)");
    }
    BrowseRequest request;
    // The text after the comma becomes the subtype, and a null domain is filled in as "local".
    ASSERT_EQ(CheckBrowseArguments(&h, 0, "_http._tcp,_printer", nullptr, &OnlyInterfaceTwo, request), TMDNS_Success);
    EXPECT_EQ(request.serviceType, "_http._tcp");
    EXPECT_EQ(request.subtype, "_printer");
    EXPECT_EQ(request.domain, "local");
    // The subtype's own name (avahi's spelling, RFC 6763 section 7.1) browses the same.
    BrowseRequest named;
    ASSERT_EQ(CheckBrowseArguments(&h, 0, "_printer._sub._http._tcp", nullptr, &OnlyInterfaceTwo, named),
              TMDNS_Success);
    EXPECT_EQ(named.serviceType, "_http._tcp");
    EXPECT_EQ(named.subtype, "_printer");
}

TEST(QueryArgs, QueryChecksInOrderAndStartsTheThreadsBeforeTheNameChecks) {
    uint64_t h = 0;
    struct Case {
        uint64_t* handle;
        uint32_t ifindex;
        const char* name;
        uint16_t type;
        uint16_t rrclass;
        TMDNS_Status expected;
        // Whether the callback must have run by the time the check returns. It is true for
        // refusals over the name or class too, so a refused query can still have started the
        // threads.
        bool threadsStarted;
    };
    // A null handle and a null name give the same status; only the flag shows that the name is
    // checked after the threads start. The long label has 64 characters, one more than a DNS label
    // may hold. The text \009 is a decimal escape for a tab, which the instance rule refuses.
    // Unlike the browse domain, a query name may end in a dot.
    const Case cases[] = {
        {nullptr, 9, "x", 2, 1, TMDNS_NullArgument, false},
        {&h, 9, "x", 2, 1, TMDNS_UnknownInterface, false},
        {&h, 2, "x", 2, 1, TMDNS_UnknownRecordType, false},
        {&h, 0, "x", 13, 1, TMDNS_UnsupportedRecordType, false},
        {&h, 0, "x", 255, 1, TMDNS_UnsupportedRecordType, false},
        {&h, 0, nullptr, 1, 1, TMDNS_NullArgument, true},
        {&h, 0, "myhost.local", 1, 3, TMDNS_BadParameter, true},
        {&h, 0, "a234567890123456789012345678901234567890123456789012345678901234.local", 1, 1, TMDNS_BadParameter, true},
        {&h, 0, "myhost.example", 1, 1, TMDNS_BadDomain, true},
        {&h, 0, "myhost.local.", 1, 1, TMDNS_Success, true},
        {&h, 0, "myhost.local", 28, 1, TMDNS_Success, true},        // A/AAAA: no type or instance check
        {&h, 0, "myhost.local", 16, 1, TMDNS_BadServiceType, true},
        {&h, 0, "a\\009b._http._tcp.local", 33, 1, TMDNS_BadInstanceName, true},
        {&h, 0, "My Printer._http._tcp.local", 33, 1, TMDNS_Success, true},
        {&h, 0, "_http._tcp.local", 12, 255, TMDNS_Success, true},
        {&h, 0, "_printer._sub._http._tcp.local", 12, 1, TMDNS_Success, true},
    };
    for (const Case& c : cases) {
        // Reset for each case, since the callback can only set it.
        bool started = false;
        QueryRequest request;
        EXPECT_EQ(CheckQueryArguments(c.handle, c.ifindex, c.name, c.type, c.rrclass, &OnlyInterfaceTwo,
                                      [&] { started = true; }, request),
                  c.expected)
            << (c.name ? c.name : "(null)") << " type " << c.type;
        EXPECT_EQ(started, c.threadsStarted) << (c.name ? c.name : "(null)");
    }
    QueryRequest request;
    // A browse splits the subtype off into its own field; a query keeps its labels in the name.
    ASSERT_EQ(CheckQueryArguments(&h, 0, "_printer._sub._http._tcp.local", 12, 1, &OnlyInterfaceTwo, [] {}, request),
              TMDNS_Success);
    EXPECT_EQ(request.name, dnsname("_printer._sub._http._tcp.local")) << "the whole name is asked for";
}

// The full name built from a browsed instance (RFC 6763 section 4.3) and taken apart again by
// the query entry point: an instance whose label held a dot was asked for as two labels.
TEST(QueryArgs, AnInstanceFullNameIsTakenApartIntoTheSameLabel) {
    struct Case {
        std::string instance;
        TMDNS_Status expected;
    };
    // Each instance must survive escaping and parsing as one label. In "a.b\c d.\" the last
    // backslash, left unescaped, would swallow the dot before "_zel-qa", and "\032" would be read
    // back as a space. The rows of 63 dots or backslashes fill a label completely, so the length
    // limit has to count decoded bytes, not the longer escaped text.
    const Case cases[] = {
        {"Dot.Name", TMDNS_Success},
        {"Back\\slash", TMDNS_Success},
        {"My Printer", TMDNS_Success},
        {"Grüße [2]", TMDNS_Success},
        {"a.b\\c d.\\", TMDNS_Success},
        {"\\032 not an escape", TMDNS_Success},
        {std::string(63, '.'), TMDNS_Success},
        {std::string(63, '\\'), TMDNS_Success},
        {std::string(21, '\xE2'), TMDNS_Success},  // not UTF-8: bytes are bytes
        // The instance rule refuses control characters in a query name.
        {"tab\there", TMDNS_BadInstanceName},
        {"del\x7f", TMDNS_BadInstanceName},
    };
    uint64_t h = 0;
    for (const Case& c : cases) {
        const std::string full = InstanceFullName(c.instance, "_zel-qa._tcp", "local");
        // The table above shows both types going through the service type or instance checks,
        // which address types skip.
        for (const uint16_t type : {uint16_t{16}, uint16_t{33}}) {
            QueryRequest request;
            EXPECT_EQ(CheckQueryArguments(&h, 0, full.c_str(), type, 1, &OnlyInterfaceTwo, [] {}, request), c.expected)
                << full;
            // The parts and the name are compared for the refused instances too, so the request
            // must be filled in before the instance rule is applied.
            EXPECT_EQ(request.parts.instance, c.instance) << full;
            EXPECT_EQ(request.parts.middle, "_zel-qa._tcp") << full;
            EXPECT_EQ(request.parts.domain, "local") << full;
            EXPECT_EQ(request.name, dnsname::FromLabel(c.instance) + dnsname("_zel-qa._tcp.local")) << full;
        }
    }
}

// Real functions rather than null, so that each refusal below comes from the argument its line
// gets wrong.
void NoBrowse(uint64_t, TMDNS_Status, NotificationState, uint32_t, const char*, const char*, const char*, void*) {}
void NoQuery(uint64_t, TMDNS_Status, NotificationState, uint32_t, const char*, uint16_t, uint16_t, uint32_t, uint16_t,
             const void*, void*) {}

TEST(QueryArgs, ARefusedStartRegistersNothingAndLeavesTheHandle) {
    // A non-zero start value reveals a refused call that clears the handle as well as one that
    // stores a new value.
    uint64_t h = 77;
    EXPECT_EQ(TmdnsStartBrowse(nullptr, 0, "_http._tcp", nullptr, &NoBrowse, nullptr), TMDNS_NullArgument);
    EXPECT_EQ(TmdnsStartBrowse(&h, 0, "_http", nullptr, &NoBrowse, nullptr), TMDNS_BadServiceType);
    EXPECT_EQ(TmdnsStartBrowse(&h, 0, "_http._tcp", "local.", &NoBrowse, nullptr), TMDNS_BadDomain);
    EXPECT_EQ(TmdnsStartQuery(&h, 0, "myhost.local", 2, 1, &NoQuery, nullptr), TMDNS_UnknownRecordType);
    EXPECT_EQ(TmdnsStartQuery(&h, 0, "myhost.local", 13, 1, &NoQuery, nullptr), TMDNS_UnsupportedRecordType);
    EXPECT_EQ(h, 77u);
    // This also needs every earlier test in the same process to have left nothing registered.
    EXPECT_TRUE(querymgr::Snapshot().empty());
}

}  // namespace
}  // namespace tmdns
