// Merging the per-service records into one device per peer machine.
#include "api/aggregatedlist.h"

#include <gtest/gtest.h>

using api::MergeRecords;
using discovery::BonjourServiceRecord;

namespace {

constexpr const char* kOwnGuid = "own-guid";

// The default flags are all lower case, which registers no service, and the default interface 2
// gives port 200 through Lookup. A case that names neither therefore expects an empty set and 200.
BonjourServiceRecord Rec(const std::string& instance, const std::string& guid,
                         std::map<std::string, std::string> addresses, const std::string& flags = "`abcdef",
                         uint32_t ifindex = 2) {
    BonjourServiceRecord r;
    r.instanceName = instance;
    r.serviceType = "_zel-qa._tcp";
    r.domain = "local";
    r.machineGuid = guid;
    r.advertisedName = "AN of " + instance;
    r.addresses = std::move(addresses);
    r.serviceFlags.assign(flags.begin(), flags.end());
    r.interfaceIndex = ifindex;
    return r;
}

// The port of a record is its interface index times 100, so the test sees which record filled a device.
discovery::NetworkAddress Lookup(const BonjourServiceRecord& r) { return {"", "", r.interfaceIndex * 100}; }

struct Expected {
    std::string name, guid;
    bool present;
    std::set<std::string> services;
    // Tells which record filled the device last: 300 means the one seen on interface 3.
    uint32_t port;
};

struct Case {
    const char* what;
    std::vector<std::list<BonjourServiceRecord>> passes;  // one update pass each
    std::vector<Expected> devices;                        // after the last pass
};

class Aggregation : public ::testing::TestWithParam<Case> {};

TEST_P(Aggregation, Merges) {
    const Case& c = GetParam();
    std::vector<DovexDevice> devices;
    // The same vector goes through every pass, so a later pass meets the devices left by the
    // earlier ones. That is how the cases show a peer going absent or changing its address.
    for (const auto& pass : c.passes) MergeRecords(devices, pass, kOwnGuid, &Lookup);
    // This must stop the test on a mismatch, because the loop below indexes both vectors with one
    // counter. It also compares by position, so the order of the devices is checked as well.
    ASSERT_EQ(devices.size(), c.devices.size()) << c.what;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DovexDevice& d = devices[i];
        const Expected& e = c.devices[i];
        EXPECT_EQ(d.name, e.name) << c.what;
        EXPECT_EQ(d.machineGuid, e.guid) << c.what;
        // Both GUID fields must follow the record, also when a device takes over another GUID.
        EXPECT_EQ(d.machineGuid2, e.guid) << c.what;
        EXPECT_EQ(d.present, e.present) << c.what;
        // Compared as sets, so the order in which the services are stored does not matter.
        EXPECT_EQ(std::set<std::string>(d.registeredServices.begin(), d.registeredServices.end()), e.services)
            << c.what;
        EXPECT_EQ(d.port, e.port) << c.what;
    }
}

const std::map<std::string, std::string> kMacA{{"02:4C:00:00:00:0A", "198.18.0.11"}};
// The IP address differs from the one in kMacA as well as the letter case, so a match between the
// two can only come from the hardware address.
const std::map<std::string, std::string> kMacALower{{"02:4c:00:00:00:0a", "198.19.0.11"}};
const std::map<std::string, std::string> kMacB{{"02:4C:00:00:00:0B", "198.18.0.12"}};

// Flags are read by letter: "@aBcdef" has "@" and "B" in upper form, which gives 99 and 101. In
// the case with three records, "c" has the GUID of the second device and the address of the first.
// The first is met earlier in the list and becomes "c" with g2 and port 300, while "b" keeps its
// own values, so two devices end up with the GUID g2. A search by GUID first and address second
// would fill "b" instead and break this case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Aggregation,
    ::testing::Values(
        Case{"same GUID on two interfaces: one device, the later record last",
             {{Rec("a", "g1", kMacA, "@abcdef", 2), Rec("a", "g1", kMacA, "`Abcdef", 3)}},
             {{"a", "g1", true, {"100"}, 300}}},
        Case{"shared hardware address, different GUIDs: one device with the later GUID",
             {{Rec("a", "g1", kMacA), Rec("b", "g2", kMacA)}},
             {{"b", "g2", true, {}, 200}}},
        Case{"hardware address in lower case matches a device built from upper case",
             {{Rec("a", "g1", kMacA), Rec("b", "g2", kMacALower)}},
             {{"b", "g2", true, {}, 200}}},
        Case{"and upper case matches a device built from lower case",
             {{Rec("b", "g2", kMacALower), Rec("a", "g1", kMacA)}},
             {{"a", "g1", true, {}, 200}}},
        Case{"own GUID, empty GUID and no addresses never become devices",
             {{Rec("self", kOwnGuid, kMacA), Rec("nog", "", kMacA), Rec("nomi", "g3", {}), Rec("b", "g2", kMacB)}},
             {{"b", "g2", true, {}, 200}}},
        Case{"a peer that is gone stays with present false and its last values",
             {{Rec("a", "g1", kMacA, "@abcdef"), Rec("b", "g2", kMacB)}, {Rec("b", "g2", kMacB)}},
             {{"a", "g1", false, {"99"}, 200}, {"b", "g2", true, {}, 200}}},
        Case{"a record without flags keeps the registered services",
             {{Rec("a", "g1", kMacA, "@aBcdef")}, {Rec("a", "g1", kMacA, "")}},
             {{"a", "g1", true, {"99", "101"}, 200}}},
        Case{"flags outside @..Z give nothing; upper case A..F give 100..105",
             {{Rec("a", "g1", kMacA, std::string("@ABCDEF\x7f[", 9))}},
             {{"a", "g1", true, {"99", "100", "101", "102", "103", "104", "105"}, 200}}},
        Case{"no records: every device marked not present",
             {{Rec("a", "g1", kMacA)}, {}},
             {{"a", "g1", false, {}, 200}}},
        // The first device in list order wins, whichever of GUID and address matches it.
        Case{"GUID of a later device, address of an earlier one: the earlier one is filled",
             {{Rec("a", "g1", kMacA), Rec("b", "g2", kMacB), Rec("c", "g2", kMacA, "`abcdef", 3)}},
             {{"c", "g2", true, {}, 300}, {"b", "g2", true, {}, 200}}},
        Case{"a device that took another GUID is no longer found by its old one",
             {{Rec("a", "g1", kMacA), Rec("b", "g2", kMacA), Rec("c", "g1", kMacB)}},
             {{"b", "g2", true, {}, 200}, {"c", "g1", true, {}, 200}}},
        Case{"a device whose addresses changed is no longer found by the old address",
             {{Rec("a", "g1", kMacA)}, {Rec("a", "g1", kMacB), Rec("x", "g9", kMacA)}},
             {{"a", "g1", true, {}, 200}, {"x", "g9", true, {}, 200}}}));

// The table above checks which device a record fills; this checks the fields it leaves out.
TEST(AggregationDevice, CarriesTheRecordsTextsAndAddresses) {
    std::vector<DovexDevice> devices;
    // Two addresses in one record must give one device that holds both, not a device for each.
    BonjourServiceRecord r = Rec("a", "g1", {{"02:4C:00:00:00:0A", "198.18.0.11"}, {"02:4C:00:00:00:1A", "198.19.0.11"}});
    r.version = "2.0";
    MergeRecords(devices, {r}, kOwnGuid, &Lookup);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].advertisedName, "AN of a");
    EXPECT_EQ(devices[0].version, "2.0");
    EXPECT_EQ(devices[0].addresses, r.addresses);
    // The hardware addresses are the keys of the address map, kept as a collection of their own.
    // Here both keys are upper case already, so the lookup below finds the text as it was given.
    EXPECT_EQ(devices[0].hardwareAddresses.size(), 2u);
    EXPECT_EQ(devices[0].hardwareAddresses.count("02:4C:00:00:00:1A"), 1u);
}

}  // namespace
