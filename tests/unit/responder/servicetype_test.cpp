#include "engine/dns/servicetype.h"

#include <gtest/gtest.h>

#include "engine/api/tmdns.h"

namespace tmdns {
namespace {

std::string WithSubtypes(int count) {
    std::string type = "_zel-qa._tcp";
    for (int i = 0; i < count; ++i) type += ",sub" + std::to_string(i);
    return type;
}

TEST(ServiceType, Rule) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"_zel-qa._tcp", true},
        {"_zel-qa._udp", true},
        {"_a._tcp", true},
        {"_" + std::string(15, 'a') + "._tcp", true},   // 15 characters
        {"_" + std::string(16, 'a') + "._tcp", false},  // 16
        {"_a-b._tcp", true},
        {"_-ab._tcp", false},   // no leading hyphen
        {"_ab-._tcp", false},   // no trailing hyphen
        {"_a_b._tcp", false},
        {"zel-qa._tcp", false},  // no leading underscore
        {"_zel-qa._TCP", true},  // names compare without letter case
        {"_zel-qa._sctp", false},
        {"_zel-qa._tcp.local", false},  // no domain suffix
        {"_zel-qa._tcp.", false},
        {" _zel-qa._tcp", false},  // the match must start at the first character
        {"_zel-qa._tcp,_printer", true},
        {"_zel-qa._tcp,", false},  // an empty subtype
        {"_zel-qa._tcp,a,,b", false},
        {"_zel-qa._tcp," + std::string(63, 's'), true},
        {"_zel-qa._tcp," + std::string(64, 's'), false},
        {"_zel-qa._tcp,_A,_a", false},  // duplicates ignoring case
        {"_zel-qa._tcp,_a,_b,_A", false},
        {"_zel-qa._tcp,_a,_b", true},
        {"_zel-qa._tcp,sub with spaces.and dots", true},
        {WithSubtypes(15), true},
        {WithSubtypes(16), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidServiceType(c.text), c.valid) << '"' << c.text << '"';
}

// RFC 6763 section 7.2: a service name holds 1 to 15 characters. Types seen on real LANs
// such as "_companion-link._tcp" (14) and "_spotify-connect._tcp" (15) were refused.
TEST(ServiceType, ServiceNamesOfOneToFifteenCharacters) {
    const std::string letters = "abcdefghijklmnop";
    for (size_t length = 1; length <= 16; ++length) {
        const std::string type = "_" + letters.substr(0, length) + "._tcp";
        EXPECT_EQ(IsValidServiceType(type), length <= 15) << type;
        EXPECT_EQ(IsValidServiceType(type + ",_printer"), length <= 15) << type;
    }
    EXPECT_TRUE(IsValidServiceType("_companion-link._tcp"));
    EXPECT_TRUE(IsValidServiceType("_spotify-connect._tcp"));
}

// "_HTTP._TCP" and avahi's subtype spelling "_printer._sub._http._tcp" (RFC 6763 section 7.1)
// were refused.
TEST(ServiceType, LetterCaseAndTheSubtypeNameSpelling) {
    struct Case {
        std::string text;
        bool valid;
        std::string canonical;  // what CanonicalServiceType gives
    };
    const std::vector<Case> cases = {
        {"_HTTP._TCP", true, "_HTTP._TCP"},
        {"_Http._Udp,_Printer", true, "_Http._Udp,_Printer"},
        {"_printer._sub._http._tcp", true, "_http._tcp,_printer"},
        {"_printer._SUB._http._tcp", true, "_http._tcp,_printer"},
        {"_printer._sub._http._tcp,_color", true, "_http._tcp,_printer,_color"},
        {"sub with blanks._sub._http._tcp", true, "_http._tcp,sub with blanks"},
        {std::string(63, 's') + "._sub._http._tcp", true, "_http._tcp," + std::string(63, 's')},
        {std::string(64, 's') + "._sub._http._tcp", false, std::string(64, 's') + "._sub._http._tcp"},
        {"_printer._sub._http._tcp,_PRINTER", false, "_http._tcp,_printer,_PRINTER"},  // twice
        {"._sub._http._tcp", false, "._sub._http._tcp"},            // no subtype label
        {"a,b._sub._http._tcp", false, "a,b._sub._http._tcp"},      // a comma in it
        {"_printer._sub._http._tcp.local", false, "_http._tcp.local,_printer"},
        {"_printer._sub.", false, ",_printer"},
        {"_a._sub._b._sub._http._tcp", false, "_b._sub._http._tcp,_a"},
        {"_printer._subx._http._tcp", false, "_printer._subx._http._tcp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CanonicalServiceType(c.text), c.canonical) << '"' << c.text << '"';
        EXPECT_EQ(IsValidServiceType(c.text), c.valid) << '"' << c.text << '"';
    }
}

TEST(ServiceType, DomainRule) {
    EXPECT_TRUE(IsServedDomain(nullptr));
    EXPECT_TRUE(IsServedDomain(""));
    EXPECT_TRUE(IsServedDomain("local"));
    EXPECT_FALSE(IsServedDomain("local."));
    EXPECT_FALSE(IsServedDomain("Local"));
    EXPECT_FALSE(IsServedDomain("example.com"));
}

void Callback(uint64_t, TMDNS_Status, NotificationState, const char*, const char*, const char*, void*) {}

// Every check that returns before the engine is touched (the later steps start the engine's
// threads and sockets, which unit tests must not).
TEST(StartAdvertise, ArgumentChecksInOrder) {
    uint64_t handle = 0;
    const uint8_t badTxt[] = {0x05, 'a'};  // length byte past the end
    const uint8_t goodTxt[] = {0x03, 'a', '=', '1'};
    struct Case {
        const char* what;
        uint64_t* handle;
        const char* type;
        const char* domain;
        TmdnsAdvertiseCallback callback;
        const uint8_t* txt;
        uint16_t txtLength;
        TMDNS_Status expected;
        uint16_t port = 8080;
    };
    const std::vector<Case> cases = {
        {"null handle first", nullptr, nullptr, "x", nullptr, nullptr, 0, TMDNS_NullArgument},
        {"null type", &handle, nullptr, "x", nullptr, nullptr, 0, TMDNS_BadServiceType},
        {"bad type before bad domain", &handle, "_zel-qa._tcp.local", "x", nullptr, nullptr, 0, TMDNS_BadServiceType},
        {"domain with dot", &handle, "_zel-qa._tcp", "local.", &Callback, nullptr, 0, TMDNS_BadDomain},
        {"bad domain before no callback", &handle, "_zel-qa._tcp", "Local", nullptr, nullptr, 0, TMDNS_BadDomain},
        {"no callback", &handle, "_zel-qa._tcp", nullptr, nullptr, goodTxt, 4, TMDNS_NoCallback},
        {"malformed TXT", &handle, "_zel-qa._tcp", "", &Callback, badTxt, 2, TMDNS_BadParameter},
        // An SRV record with port 0 cannot be written: refused rather than reported as added.
        {"port 0", &handle, "_zel-qa._tcp", "", &Callback, goodTxt, 4, TMDNS_BadParameter, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TmdnsStartAdvertise(c.handle, 0, "Printer", c.type, c.domain, c.port, c.txtLength, c.txt, c.callback,
                                      nullptr),
                  c.expected)
            << c.what;
    }
    EXPECT_EQ(handle, 0u);
}

TEST(StartAdvertise, UnknownHandles) {
    EXPECT_EQ(TmdnsStopAdvertise(0x1234), TMDNS_UnknownHandle);
    EXPECT_EQ(TmdnsUpdateTextRecord(0x1234, 0, nullptr), TMDNS_UnknownHandle);
}

}  // namespace
}  // namespace tmdns
