// The advertiser's TXT record and address records.
#include "discovery/advertisementtxt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/serviceapi.h"
#include "diag/clog.h"
#include "discovery/txtfields.h"
#include "txt_bytes.h"

using namespace discovery;

namespace {

// The first five bytes are fixed, so two adapters share a hardware address exactly when their last
// byte is equal. The tests of CollectAddressRecords rely on this.
platform::AdapterInfo Adapter(uint8_t last, const std::string& ip) {
    platform::AdapterInfo a;
    a.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, last};
    a.ipv4 = ip;
    return a;
}

MacIpRecord Record(uint8_t last, const std::string& ip) { return MacIpRecord{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, last}, ip}; }

TEST(AdvertisementTxt, ItemsInOrderWithUpperCaseHexAndTheFlags) {
    AdvertisementTexts t;
    t.advertisedName = "Desk";
    t.machineGuid = "ABC";
    t.hostPort = 8080;
    t.addresses = {Record(0x5e, "192.168.1.20"), Record(0x5f, "0.0.0.0")};
    // Each service code has its own place in the seven flag letters, counted from 99, and upper
    // case means registered. Code 100 is the second place, which gives "`Abcdef"; the back quote
    // is the unregistered form of "@".
    t.serviceFlags = api::Convert({100});
    const std::vector<uint8_t> bytes = BuildAdvertisementTxt(t, "test");
    EXPECT_EQ(bytes, TxtBytes({"AN=Desk", "V=NonTarvoLite", "G=ABC", "P=8080", "MI1=00:1A:2B:3C:4D:5E&192.168.1.20",
                               "MI2=00:1A:2B:3C:4D:5F&0.0.0.0", "S=`Abcdef"}));
}

TEST(AdvertisementTxt, TheReaderGetsBackWhatWasWritten) {
    AdvertisementTexts t;
    t.advertisedName = "Büro";
    t.versionName = "3.0";
    t.machineGuid = "0f1e2d3c-0000-4000-8000-000000000001";
    t.hostPort = 0;
    t.addresses = {Record(1, "198.18.0.2")};
    t.serviceFlags = api::Convert({99, 100, 101, 102, 103, 104, 105});
    const std::vector<uint8_t> bytes = BuildAdvertisementTxt(t, "test");
    TxtFields f;
    ParseTxtRecord(f, static_cast<uint16_t>(bytes.size()), bytes.data());
    EXPECT_EQ(f.advertisedName, "Büro");
    EXPECT_EQ(f.version, "3.0");
    EXPECT_EQ(f.machineGuid, t.machineGuid);
    EXPECT_EQ(f.port, 0u);
    // A port of 0 is still sent as an item. The parsed number alone would not show that, so the
    // raw text is checked too.
    EXPECT_EQ(f.txt.at("P"), "0");
    EXPECT_EQ(f.addresses.at("00:1A:2B:3C:4D:01"), "198.18.0.2");
    // All seven codes from 99 to 105 are set, so each letter is in its upper-case form, with "@"
    // for 99.
    EXPECT_EQ(std::string(f.serviceFlags.begin(), f.serviceFlags.end()), "@ABCDEF");
}

// Strict UTF-8: no stray continuation byte, no sequence cut short.
bool IsUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence: 0xC3 & 0xE0 is 0xC0, so n is 2. A
        // continuation byte in lead position, such as 0xA9, matches no pattern and gives 0.
        const size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        // This check must come before the loop below, which reads up to text[i + n - 1]. A text
        // ending in a lone 0xC3 fails here.
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string Repeat(const std::string& unit, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// Hardware and IP addresses both differ from record to record, so none can be taken for a
// duplicate. The IP addresses start at 198.18.0.1.
std::list<MacIpRecord> Addresses(size_t count) {
    std::list<MacIpRecord> records;
    for (size_t i = 0; i < count; ++i)
        records.push_back(Record(static_cast<uint8_t>(i), "198.18.0." + std::to_string(i + 1)));
    return records;
}

// A 250-byte name with a 300-byte version filled the record with AN and V alone: G, P, MI and
// S were left out and no peer listed the host. A name of "x" and 200 "é" arrived cut inside a
// character.
TEST(AdvertisementTxt, TheIdentityItemsAlwaysFitAndNameAndVersionShareTheRest) {
    // One input and what must survive of it. The two flags say whether name and version arrive
    // uncut, and addressesKept how many MI items do.
    struct Case {
        const char* what;
        std::string name;
        std::string version;
        size_t addresses;
        std::string guid;
        bool nameWhole;
        bool versionWhole;
        size_t addressesKept;
    };
    const std::string guid = "0f1e2d3c-0000-4000-8000-000000000001";
    // An item costs one length byte plus its text. In "both fit" that is 204 for AN, 203 for V, 39
    // for G, 7 for P, 33 for MI1 and 10 for S, 496 bytes together. In "more adapters than room" G,
    // P, S and 13 addresses take 56 + 9 * 33 + 4 * 35 = 493 bytes, so even names of 60 bytes are
    // cut to share what is left.
    const std::vector<Case> cases = {
        {"long name, long version", std::string(250, 'n'), std::string(300, 'v'), 1, guid, false, false, 1},
        {"two-byte characters", "x" + Repeat("\xC3\xA9", 200), "", 1, guid, false, true, 1},
        {"three-byte characters", Repeat("\xE2\x82\xAC", 300), Repeat("\xC3\xA9", 150), 2, guid, false, false, 2},
        {"four-byte characters", Repeat("\xF0\x9F\x98\x80", 100), Repeat("\xF0\x9F\x98\x80", 100), 3, guid, false, false, 3},
        {"short name, long version", "Desk", std::string(400, 'v'), 4, guid, true, false, 4},
        {"both fit", std::string(200, 'n'), std::string(200, 'v'), 1, guid, true, true, 1},
        {"more adapters than room", std::string(60, 'n'), std::string(60, 'v'), 20, guid, false, false, 13},
        {"huge GUID", "Desk", "1.0", 2, std::string(300, 'g'), true, true, 2},
        {"huge name and version", std::string(100000, 'n'), Repeat("\xC3\xA9", 50000), 1, guid, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdvertisementTexts t;
        t.advertisedName = c.name;
        t.versionName = c.version;
        t.machineGuid = c.guid;
        t.hostPort = 8080;
        t.addresses = Addresses(c.addresses);
        t.serviceFlags = api::Convert({100});
        const std::vector<uint8_t> bytes = BuildAdvertisementTxt(t, "test");
        ASSERT_LT(bytes.size(), kTxtBufferSize);
        TxtFields f;
        ParseTxtRecord(f, static_cast<uint16_t>(bytes.size()), bytes.data());

        // "G=" and 253 bytes make 255, the most one length byte can state.
        EXPECT_EQ(f.machineGuid, c.guid.substr(0, 253));  // what one item holds
        EXPECT_EQ(f.port, 8080u);
        // S is written after the addresses, so finding it whole shows that a long address list
        // does not push it out.
        EXPECT_EQ(std::string(f.serviceFlags.begin(), f.serviceFlags.end()), "`Abcdef");
        EXPECT_EQ(f.addresses.size(), c.addressesKept);
        // The kept addresses are numbered from MI1 without a gap.
        for (size_t i = 1; i <= c.addressesKept; ++i) EXPECT_EQ(f.txt.count("MI" + std::to_string(i)), 1u) << i;
        const std::string version = c.version.empty() ? std::string(kDefaultVersionName) : c.version;
        EXPECT_EQ(f.txt.count("AN"), 1u);
        EXPECT_EQ(f.txt.count("V"), 1u);
        EXPECT_EQ(f.advertisedName == c.name, c.nameWhole) << f.advertisedName.size();
        EXPECT_EQ(f.version == version, c.versionWhole) << f.version.size();
        // A cut may only drop bytes from the end, so what arrives must be a prefix of what was
        // given.
        EXPECT_EQ(c.name.compare(0, f.advertisedName.size(), f.advertisedName), 0);
        EXPECT_EQ(version.compare(0, f.version.size(), f.version), 0);
        EXPECT_TRUE(IsUtf8(f.advertisedName));
        EXPECT_TRUE(IsUtf8(f.version));
        // A value cut for want of room (not only to what one item holds) leaves no room for
        // one more character, of at most 4 bytes; the record holds kTxtBufferSize - 1 bytes.
        const bool nameCutForRoom = !c.nameWhole && f.advertisedName.size() + 4 <= 252;
        // "V=" is one byte shorter than "AN=", hence 253.
        const bool versionCutForRoom = !c.versionWhole && f.version.size() + 4 <= 253;
        if (nameCutForRoom || versionCutForRoom) {
            EXPECT_GT(bytes.size() + 4, kTxtBufferSize - 1);
        }
        // When both are cut, neither takes the other's half.
        if (nameCutForRoom && versionCutForRoom) {
            // The 4 bytes allow for a cut that falls back to a character boundary. Lengths of 100
            // and 104 pass, as 104 >= 102; 100 and 120 fail, as 104 < 110.
            EXPECT_GE(std::min(f.advertisedName.size(), f.version.size()) + 4,
                      (f.advertisedName.size() + f.version.size()) / 2);
        }
    }
}

TEST(AdvertisementTxt, ACutNameOrVersionIsTracedAtLevelThree) {
    platform::TraceCapture capture(tmdns::LogProviderMdns::kProviderGuid, 3);
    AdvertisementTexts t;
    t.advertisedName = std::string(250, 'n');
    t.versionName = std::string(300, 'v');
    t.machineGuid = "g";
    t.addresses = Addresses(1);
    // The same fitting is done here directly to learn the sent lengths. The capture is open over
    // this call and the build below, and the two together must give a single level 3 line.
    const AdvertisementTexts sent = FitToTxtRecord(t);
    EXPECT_TRUE(NameOrVersionCut(t, sent));
    BuildAdvertisementTxt(t, "test");
    std::vector<std::string> lines;
    for (const platform::TraceEvent& e : capture.Events())
        if (e.level == 3) lines.push_back(e.text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cut from 250 and 300 to " + std::to_string(sent.advertisedName.size()) + " and " +
                            std::to_string(sent.versionName.size()) + " bytes"),
              std::string::npos)
        << lines[0];

    AdvertisementTexts small = t;
    small.advertisedName = "Desk";
    small.versionName = "";
    // An empty version is sent as the default name, and that replacement must not count as a cut.
    EXPECT_FALSE(NameOrVersionCut(small, FitToTxtRecord(small)));
}

TEST(AdvertisementTxt, AValueLongerThanAnItemIsCutAtTheItemsEnd) {
    AdvertisementTexts t;
    t.advertisedName = std::string(300, 'n');
    const std::vector<uint8_t> bytes = BuildAdvertisementTxt(t, "test");
    TxtFields f;
    ParseTxtRecord(f, static_cast<uint16_t>(bytes.size()), bytes.data());
    EXPECT_EQ(f.advertisedName, std::string(252, 'n'));  // "AN=" and 252 bytes fill one length byte
    EXPECT_EQ(f.version, kDefaultVersionName);
}

TEST(AddressRecords, OneRecordPerHardwareAddressWithoutARealAddress) {
    // The first with 0.0.0.0, the second with an address: one record with the address.
    EXPECT_EQ(CollectAddressRecords({Adapter(1, "0.0.0.0"), Adapter(1, "10.0.0.5")}),
              (std::list<MacIpRecord>{Record(1, "10.0.0.5")}));
    // Reverse order: the second is dropped.
    EXPECT_EQ(CollectAddressRecords({Adapter(1, "10.0.0.5"), Adapter(1, "0.0.0.0")}),
              (std::list<MacIpRecord>{Record(1, "10.0.0.5")}));
    // Two real addresses on one hardware address are both kept.
    EXPECT_EQ(CollectAddressRecords({Adapter(1, "10.0.0.5"), Adapter(1, "10.0.0.6"), Adapter(2, "0.0.0.0")}),
              (std::list<MacIpRecord>{Record(1, "10.0.0.5"), Record(1, "10.0.0.6"), Record(2, "0.0.0.0")}));
}

TEST(AddressRecords, ChangedOnlyWhenTheSetDiffers) {
    const std::list<MacIpRecord> stored{Record(1, "10.0.0.1"), Record(2, "10.0.0.2")};
    // The same two records in another order are no change.
    EXPECT_FALSE(AddressRecordsChanged(stored, {Record(2, "10.0.0.2"), Record(1, "10.0.0.1")}));
    EXPECT_TRUE(AddressRecordsChanged(stored, {Record(1, "10.0.0.1")}));
    // The number of records is equal and only one IP address differs, so comparing sizes would not
    // be enough.
    EXPECT_TRUE(AddressRecordsChanged(stored, {Record(1, "10.0.0.1"), Record(2, "10.0.0.3")}));
    // A new adapter counts as a change even while it has no real address.
    EXPECT_TRUE(AddressRecordsChanged(stored, {Record(1, "10.0.0.1"), Record(2, "10.0.0.2"), Record(3, "0.0.0.0")}));
}

}  // namespace
