/*
 * Checks an event that threads wait on, in its manual-reset form, the default, and in its
 * auto-reset form.
 */
#include "engine/core/startevent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tmdns {
namespace {

using namespace std::chrono_literals;

TEST(StartEvent, ManualResetStaysSignalledForEveryWaiterUntilReset) {
    startevent event;
    event.Set();
    event.Wait();
    EXPECT_TRUE(event.WaitFor(0ms));
    event.Reset();
    EXPECT_FALSE(event.WaitFor(20ms));
}

TEST(StartEvent, AutoResetReleasesOneWaitPerSet) {
    startevent event(true);
    event.Set();
    // A zero timeout only polls; this successful wait uses up the signal, so the next one times
    // out.
    EXPECT_TRUE(event.WaitFor(0ms));
    EXPECT_FALSE(event.WaitFor(20ms));
}

TEST(StartEvent, SetReleasesAWaiterOfAnotherThread) {
    startevent event;
    auto waiter = std::async(std::launch::async, [&] { event.Wait(); });
    // Still blocked after 50 ms, which shows that Set below is what releases it.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    event.Set();
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tmdns
