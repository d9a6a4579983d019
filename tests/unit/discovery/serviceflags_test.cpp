// The service flag characters of the registered services.
#include <gtest/gtest.h>

#include "api/serviceapi.h"

namespace {

std::string Flags(const std::list<unsigned int>& registered) {
    const std::list<char> flags = api::Convert(registered);
    return std::string(flags.begin(), flags.end());
}

TEST(ServiceFlags, OneCharacterPerKnownServiceUpperCaseWhenRegistered) {
    EXPECT_EQ(Flags({}), "`abcdef");
    EXPECT_EQ(Flags({101, 99}), "@aBcdef");
    EXPECT_EQ(Flags({99, 100, 101, 102, 103, 104, 105}), "@ABCDEF");
    EXPECT_EQ(Flags({200, 67, 0}), "`abcdef");  // unknown ids change nothing
    EXPECT_EQ(Flags({99, 67}), "@abcdef");       // 67 would match the '@' of 99 without the range check
}

TEST(ServiceFlags, RegisteredListIsSortedWithoutDuplicates) {
    api::ServiceApi facade(0, "g", "n");
    facade.InsertServicesToRegisteredServicesList({103, 99, 99});
    facade.InsertServicesToRegisteredServicesList({99});
    EXPECT_EQ(facade.registeredServices(), (std::list<unsigned int>{99, 103}));
    facade.RemoveServicesFromRegisteredServicesList({99});
    EXPECT_EQ(facade.registeredServices(), (std::list<unsigned int>{103}));
}

}  // namespace
