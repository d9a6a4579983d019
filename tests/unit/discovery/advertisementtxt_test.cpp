// The advertiser's TXT record and address records.
#include "discovery/advertisementtxt.h"

#include <gtest/gtest.h>

#include "api/serviceapi.h"
#include "discovery/txtfields.h"
#include "txt_bytes.h"

using namespace discovery;

namespace {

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
    EXPECT_EQ(f.txt.at("P"), "0");
    EXPECT_EQ(f.addresses.at("00:1A:2B:3C:4D:01"), "198.18.0.2");
    EXPECT_EQ(std::string(f.serviceFlags.begin(), f.serviceFlags.end()), "@ABCDEF");
}

TEST(AdvertisementTxt, ItemsBeyondTheBufferAreLeftOutAndLaterOnesStillTried) {
    AdvertisementTexts t;
    t.advertisedName = std::string(200, 'n');
    t.versionName = std::string(200, 'v');
    t.machineGuid = std::string(200, 'g');  // no room left for it
    t.hostPort = 1;
    t.serviceFlags = api::Convert({});
    const std::vector<uint8_t> bytes = BuildAdvertisementTxt(t, "test");
    ASSERT_LE(bytes.size(), kTxtBufferSize);
    TxtFields f;
    ParseTxtRecord(f, static_cast<uint16_t>(bytes.size()), bytes.data());
    EXPECT_EQ(f.advertisedName.size(), 200u);
    EXPECT_EQ(f.version.size(), 200u);
    EXPECT_EQ(f.machineGuid, "");
    EXPECT_EQ(f.port, 1u);
    EXPECT_EQ(f.serviceFlags.size(), 7u);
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
    EXPECT_FALSE(AddressRecordsChanged(stored, {Record(2, "10.0.0.2"), Record(1, "10.0.0.1")}));
    EXPECT_TRUE(AddressRecordsChanged(stored, {Record(1, "10.0.0.1")}));
    EXPECT_TRUE(AddressRecordsChanged(stored, {Record(1, "10.0.0.1"), Record(2, "10.0.0.3")}));
    EXPECT_TRUE(AddressRecordsChanged(stored, {Record(1, "10.0.0.1"), Record(2, "10.0.0.2"), Record(3, "0.0.0.0")}));
}

}  // namespace
