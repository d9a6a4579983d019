// The exports without a facade (no engine is started): their results, the stored name, and
// the function tracer's records of an export.
#include <gtest/gtest.h>

#include <cstring>

#include "MDNSDovex_Api.h"
#include "diag/event_recorder.h"

namespace {

// Gives the registration a real function address. The refused calls below are judged by their
// result alone, so the body has nothing to record.
void Nothing(uint32_t, void*) {}

TEST(ExportsWithoutFacade, ReturnOneAndKeepTheStoredName) {
    EXPECT_EQ(MyFunc(), 0);
    EXPECT_EQ(Dovex_Uninitialize(), DOVEX_RESULT_NOT_INITIALIZED);
    std::vector<DovexDevice> devices(2);
    EXPECT_EQ(Dovex_GetDiscoveredDevices(devices), DOVEX_RESULT_NOT_INITIALIZED);
    // A null registration gets the same answer as the valid one below: without a facade the result
    // does not depend on the argument.
    EXPECT_EQ(Dovex_RegisterCallback(nullptr), DOVEX_RESULT_NOT_INITIALIZED);
    DovexCallbackRegistration r{&Nothing, nullptr};
    EXPECT_EQ(Dovex_RegisterCallback(&r), DOVEX_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(Dovex_DeregisterCallback(&Nothing), DOVEX_RESULT_NOT_INITIALIZED);
    std::list<unsigned int> ids{100};
    EXPECT_EQ(Dovex_RegisterService(ids), DOVEX_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(Dovex_DeregisterService(ids), DOVEX_RESULT_NOT_INITIALIZED);
    Dovex_UpdateAdvertisedName("Stored");
    std::string name;
    Dovex_GetAdvertisedName(name);
    EXPECT_EQ(name, "Stored");
}

TEST(ExportsWithoutFacade, AnExportWritesAnEnteringAndAnExitingRecord) {
    // The queue outlives a single test, and the test above calls the same export. Its pair of
    // records would otherwise be counted here.
    diag::DiscardQueuedTraceRecordsForTesting();
    std::string name;
    Dovex_GetAdvertisedName(name);
    std::vector<diag::TraceRecord> records = diag::QueuedTraceRecordsForTesting();
    std::vector<std::string> texts;
    for (const diag::TraceRecord& r : records)
        if (std::strcmp(r.function, "Dovex_GetAdvertisedName") == 0 && std::strcmp(r.sourceFile, "MDNSDovex_Api") == 0)
            texts.push_back(r.text);
    // Comparing the whole list checks the order and also that one call leaves exactly one pair.
    EXPECT_EQ(texts, (std::vector<std::string>{"Entering Function", "Exiting Function"}));
}

}  // namespace
