// Reading a peer's TXT record into the resolver's fields.
#include "discovery/txtfields.h"

#include <gtest/gtest.h>

#include "txt_bytes.h"

using discovery::ParseTxtRecord;
using discovery::TxtFields;

namespace {

// The fields come in and go out by value, so a test can hand one result to the next call and
// imitate a second record from the same peer. The 16-bit length limits the items to 65535 bytes in
// all, length bytes included.
TxtFields Parse(const std::vector<std::string>& items, TxtFields fields = {}) {
    const std::vector<uint8_t> bytes = TxtBytes(items);
    ParseTxtRecord(fields, static_cast<uint16_t>(bytes.size()), bytes.data());
    return fields;
}

TEST(TxtFields, ReadsTheKeysTheAdvertiserWrites) {
    TxtFields f = Parse({"G=abc", "AN=Desk", "V=2.1", "P=8080", "MI1=00:11:22:33:44:55&10.0.0.7", "S=@aBcdef"});
    EXPECT_EQ(f.machineGuid, "abc");
    EXPECT_EQ(f.advertisedName, "Desk");
    EXPECT_EQ(f.version, "2.1");
    EXPECT_EQ(f.port, 8080u);
    EXPECT_EQ(f.addresses, (std::map<std::string, std::string>{{"00:11:22:33:44:55", "10.0.0.7"}}));
    EXPECT_EQ(std::string(f.serviceFlags.begin(), f.serviceFlags.end()), "@aBcdef");
    EXPECT_EQ(f.txt.at("AN"), "Desk");
    // Six items went in and six are in the map, so items that fill a field of their own are stored
    // there too.
    EXPECT_EQ(f.txt.size(), 6u);
}

// The cases below fill this by position, so the order of the members matters. The three strings in
// a row would swap without a compile error.
struct Case {
    const char* what;
    std::vector<std::string> items;
    std::string guid, name, version;
    uint32_t port;
    std::map<std::string, std::string> addresses;
    std::string flags;
};

class TxtFieldCases : public ::testing::TestWithParam<Case> {};

TEST_P(TxtFieldCases, GiveTheFields) {
    const Case& c = GetParam();
    TxtFields f = Parse(c.items);
    EXPECT_EQ(f.machineGuid, c.guid) << c.what;
    EXPECT_EQ(f.advertisedName, c.name) << c.what;
    EXPECT_EQ(f.version, c.version) << c.what;
    EXPECT_EQ(f.port, c.port) << c.what;
    EXPECT_EQ(f.addresses, c.addresses) << c.what;
    // Building the string from the iterators keeps zero bytes, so flags such as 00 FF 80 are
    // compared over their full length of three.
    EXPECT_EQ(std::string(f.serviceFlags.begin(), f.serviceFlags.end()), c.flags) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TxtFieldCases,
    ::testing::Values(
        Case{"PORT with trailing junk reads its digits", {"PORT=12ab"}, "", "", "", 12, {}, ""},
        Case{"P that is not a number is 0", {"P=x"}, "", "", "", 0, {}, ""},
        Case{"P after white space of any kind", {"P=\r\n\v\f 42"}, "", "", "", 42, {}, ""},
        Case{"P with a sign", {"P=+7"}, "", "", "", 7, {}, ""},
        Case{"P beyond 32 bits saturates", {"P=99999999999999"}, "", "", "", 0xFFFFFFFFu, {}, ""},
        Case{"MI without & maps to an empty address", {"MI2=00:11:22:33:44:55"}, "", "", "", 0,
             {{"00:11:22:33:44:55", ""}}, ""},
        Case{"MI with & first gives empty texts", {"MI1=&10.0.0.1"}, "", "", "", 0, {{"", ""}}, ""},
        Case{"MAC&IP is an address item", {"MAC&IP=aa&1.2.3.4"}, "", "", "", 0, {{"aa", "1.2.3.4"}}, ""},
        Case{"GUIDX, ANX, VX are only stored", {"GUIDX=1", "ANX=2", "VX=3"}, "", "", "", 0, {}, ""},
        Case{"Sx and MIX are flags and an address", {"Sx=ab", "MIX=m&i"}, "", "", "", 0, {{"m", "i"}}, "ab"},
        Case{"GUID is the machine GUID", {"GUID=g1"}, "g1", "", "", 0, {}, ""},
        Case{"G without = is an empty GUID", {"G"}, "", "", "", 0, {}, ""},
        Case{"repeated keys: the last value wins, flags add up", {"AN=a", "AN=b", "S=x", "S=y"}, "", "b", "", 0,
             {}, "xy"},
        Case{"S with any bytes", {std::string("S=\x00\xff\x80", 5)}, "", "", "", 0, {}, std::string("\x00\xff\x80", 3)},
        Case{"an empty item is skipped", {"", "AN=n"}, "", "n", "", 0, {}, ""}));

TEST(TxtFields, ASecondRecordWithoutGKeepsNameVersionPortButNotTheGuid) {
    TxtFields f = Parse({"G=abc", "AN=Desk", "V=2.1", "P=8080", "MI1=m&1.1.1.1", "S=x"});
    // Passing f back in carries the old values over, so the checks below tell fields reset by each
    // record from those that stay until a new value comes.
    f = Parse({"AN=Desk2"}, f);
    EXPECT_EQ(f.machineGuid, "");
    EXPECT_EQ(f.advertisedName, "Desk2");
    EXPECT_EQ(f.version, "2.1");
    EXPECT_EQ(f.port, 8080u);
    EXPECT_TRUE(f.addresses.empty());
    EXPECT_TRUE(f.serviceFlags.empty());
    EXPECT_EQ(f.txt.at("G"), "abc");  // the TXT map accumulates
}

TEST(TxtFields, TwoHundredAddressItemsAreAllRead) {
    std::vector<std::string> items;
    // Each item names a different MAC text, m1 to m200, so no entry overwrites another and the map
    // size equals the number of items read. Together they take 2584 bytes, well within the 16-bit
    // length.
    for (int i = 1; i <= 200; ++i) items.push_back("MI" + std::to_string(i) + "=m" + std::to_string(i) + "&ip");
    EXPECT_EQ(Parse(items).addresses.size(), 200u);
}

TEST(TxtFields, AMalformedTailEndsTheWalkWithoutReadingPastTheData) {
    std::vector<uint8_t> bytes = TxtBytes({"AN=ok"});
    // The length byte promises 200 bytes but a single one follows. The walk has to stop here, keep
    // the name already read and not take the V for a key.
    bytes.push_back(200);  // an item length beyond the data
    bytes.push_back('V');
    TxtFields f;
    ParseTxtRecord(f, static_cast<uint16_t>(bytes.size()), bytes.data());
    EXPECT_EQ(f.advertisedName, "ok");
    EXPECT_EQ(f.version, "");
}

TEST(TxtFields, NoDataEmptiesTheAddressesAndFlags) {
    TxtFields f = Parse({"MI1=m&i", "S=x", "G=g"});
    // A null pointer is accepted with length 0, and the per-record fields are still reset, as they
    // would be by a record that lacks those keys.
    ParseTxtRecord(f, 0, nullptr);
    EXPECT_TRUE(f.addresses.empty());
    EXPECT_TRUE(f.serviceFlags.empty());
    EXPECT_EQ(f.machineGuid, "");
}

}  // namespace
