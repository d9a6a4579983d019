// The host's callbacks: registration rules, and deliveries on the library's own thread.
#include "api/hostnotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "platform/debug_output.h"

namespace {

// Atomic because the delivery thread writes them while the test thread polls. They are never
// reset, so the expected counts below are totals over the whole test.
std::atomic<int> g_f1{0}, g_f2{0};
std::atomic<void*> g_context{nullptr};
std::atomic<bool> g_onCallerThread{false};
std::thread::id g_caller;

void F1(uint32_t code, void* context) {
    if (code == DOVEX_EVENT_DEVICES_CHANGED) ++g_f1;
    g_context = context;
    // Set once and not cleared, so a single call on the wrong thread is enough to fail the check.
    if (std::this_thread::get_id() == g_caller) g_onCallerThread = true;
}
void F2(uint32_t code, void*) {
    if (code == DOVEX_EVENT_DEVICES_CHANGED) ++g_f2;
}

// Polls for about a second at most (500 rounds of 2 ms). Running out of time is not reported here;
// the caller's expectations on the counters show it.
void WaitFor(int f1, int f2) {
    for (int i = 0; i < 500 && (g_f1 < f1 || g_f2 < f2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong extra call
}

TEST(HostCallbacks, RegistrationRulesAndDeliveryOffTheCallersThread) {
    g_caller = std::this_thread::get_id();
    auto callbacks = std::make_shared<api::HostCallbacks>();
    int one = 1, two = 2;
    callbacks->Register({&F1, &one});
    callbacks->Register({&F1, &two});  // same function: kept with its first context
    callbacks->Register({&F2, nullptr});
    api::Notify(callbacks);
    WaitFor(1, 1);
    EXPECT_EQ(g_f1.load(), 1);
    EXPECT_EQ(g_f2.load(), 1);
    EXPECT_EQ(g_context.load(), &one);
    EXPECT_FALSE(g_onCallerThread.load());

    callbacks->Deregister(&F1);
    api::Notify(callbacks);
    // F1 already stands at 1 from the first delivery, so this waits for the second call of F2. The
    // extra pause then gives a wrong call of F1 time to show up.
    WaitFor(1, 2);
    EXPECT_EQ(g_f1.load(), 1);
    EXPECT_EQ(g_f2.load(), 2);

    callbacks->Close();  // the facade is gone: nobody is called
    api::Notify(callbacks);
    // No call is expected, so there is no counter to wait for and a fixed pause has to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_f2.load(), 2);
}

std::atomic<size_t> g_linesBeforeCall{0};
std::atomic<bool> g_counted{false};
platform::DebugOutputCapture* g_capture = nullptr;

void CountLines(uint32_t, void*) {
    // The count is stored before the flag, so a test that sees the flag set also sees the count.
    g_linesBeforeCall = g_capture->Texts().size();
    g_counted = true;
}

// The delivery writes its two diagnostic lines around the copy of the list, before any
// host function runs.
TEST(HostCallbacks, ADeliveryWritesItsEnteringAndExitingLinesBeforeCallingTheHost) {
    platform::DebugOutputCapture capture;
    g_capture = &capture;
    g_linesBeforeCall = 0;
    g_counted = false;
    auto callbacks = std::make_shared<api::HostCallbacks>();
    callbacks->Register({&CountLines, nullptr});
    api::Notify(callbacks);
    for (int i = 0; i < 500 && !g_counted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    callbacks->Close();
    const std::vector<std::string> texts = capture.Texts();
    ASSERT_TRUE(g_counted.load());
    // Searches only the lines that were present when the host function ran. A line written later
    // counts as missing and gives -1, which fails the checks below.
    auto at = [&](const std::string& line) {
        for (size_t i = 0; i < g_linesBeforeCall && i < texts.size(); ++i)
            if (texts[i].find("]" + line) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    const int entering = at("Entering ServiceApi::EventReceived");
    const int exiting = at("Exiting ServiceApi::EventReceived");
    EXPECT_GE(entering, 0);
    EXPECT_GT(exiting, entering);
    g_capture = nullptr;
}

}  // namespace
