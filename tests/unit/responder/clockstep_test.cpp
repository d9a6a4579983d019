// Stepping the wall clock (NTP at boot, an operator, a resumed virtual machine) must not move
// any protocol timer: record lifetimes, scheduler deadlines, the announcement series and a
// running answer all count on the steady clock.
#include <gtest/gtest.h>

#include "engine/core/sendresponse.h"
#include "engine/dns/dnsrecords.h"
#include "engine/responder/announcer.h"
#include "fakeenv.h"

namespace tmdns::testing {
namespace {

using boost::posix_time::hours;
using boost::posix_time::time_duration;

struct Step {
    const char* what;
    time_duration first;   // applied early in the run
    time_duration second;  // applied later
};
const std::vector<Step> kSteps = {
    {"forward one hour, then back", hours(1), hours(-1)},
    {"back one hour, then forward", hours(-1), hours(1)},
    {"back one hour twice", hours(-1), hours(-1)},
};

TEST(WallClockStep, RecordLifetimeAndTaskDeadlinesDoNotMove) {
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.what);
        FakeClock clock;
        const auto record = std::make_shared<dnsa>(dnsname("myhost.local"), dnsclass::IN, true, 120, V4("198.18.0.1"));
        taskscheduler scheduler;
        scheduler.RegisterRunningThread();
        int runs = 0;
        scheduler.Schedule(1000, std::make_shared<TaskFunction>([&](bool) { return ++runs, false; }));

        clock.StepWallClock(step.first);
        EXPECT_EQ(record->RemainingMs(), 120000) << "the step took lifetime away or added some";
        EXPECT_EQ(scheduler.MillisecondsToNextTask(), 1000 - taskscheduler::kEarlyWakeMs);
        clock.AdvanceMs(1000 - taskscheduler::kToleranceMs - 1);
        scheduler.RunDueTasks();
        EXPECT_EQ(runs, 0) << "fired early";
        clock.StepWallClock(step.second);
        clock.AdvanceMs(taskscheduler::kToleranceMs + 1);
        scheduler.RunDueTasks();
        EXPECT_EQ(runs, 1) << "did not fire at its deadline";
        EXPECT_EQ(record->RemainingMs(), 119000);
        EXPECT_FALSE(record->IsExpired());
    }
}

TEST(WallClockStep, ProbingAndAnnouncingKeepTheirSchedule) {
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.what);
        Notifications().clear();
        FakeClock clock;
        const ptime start = clock.Now();
        auto env = std::make_shared<FakeEnv>(clock);
        const auto a = announcer::Create(0, "Printer", "_zel-qa._tcp", "", 8080, TxtData{}, &RecordingCallback, nullptr, env);
        a->Start();
        env->RunFor(300);  // between the second and the third probe
        clock.StepWallClock(step.first);
        env->RunFor(3000);  // between the second and the third announcement
        clock.StepWallClock(step.second);
        env->RunFor(10000);

        std::vector<int64_t> probes, announcements;
        for (const auto& s : env->sent) {
            (s.message->IsResponse() ? announcements : probes).push_back((s.at - start).total_milliseconds());
        }
        EXPECT_EQ(probes, (std::vector<int64_t>{0, 250, 500}));
        EXPECT_EQ(announcements, (std::vector<int64_t>{750, 1750, 3750, 7750}));
        a->StopAndWait();
        env->queued.clear();  // queued notifications hold the announcer, which holds the environment
    }
}

// A multicast answer waits 20 to 120 ms; the same records asked again within a second are
// held back by one second (RFC 6762 sections 6 and 6.2). Neither wait moves.
TEST(WallClockStep, RunningAnswerAndTheOneSecondRuleKeepTheirTiming) {
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.what);
        FakeClock clock;
        const ptime start = clock.Now();
        taskscheduler scheduler;
        scheduler.RegisterRunningThread();
        ResetAnsweringForTesting();
        std::vector<int64_t> sentAt;
        ResponseHooks hooks;
        hooks.scheduler = &scheduler;
        hooks.send = [&](uint32_t, uint16_t, const std::shared_ptr<DnsMessage>&, const std::shared_ptr<SockAddress>&) {
            sentAt.push_back((clock.Now() - start).total_milliseconds());
            return true;
        };
        hooks.collect = [](uint32_t, const std::shared_ptr<DnsMessage>&, std::vector<std::shared_ptr<DnsMessage>>&) {};
        hooks.prepare = [](uint32_t, DnsMessage&) {};  // no announcer holds the name: every record may leave
        SetResponseHooksForTesting(hooks);
        auto run = [&](int64_t ms) {
            for (int64_t t = 0; t < ms; ++t) {
                scheduler.RunDueTasks();
                clock.AdvanceMs(1);
            }
        };
        const dnsname type("_zel-qa._tcp.local");
        auto response = [&] {
            auto m = std::make_shared<DnsResponseMessage>();
            m->AddRecord(Answers, std::make_shared<dnsptr>(type, dnsclass::IN, false, 4500,
                                                          dnsname("Printer._zel-qa._tcp.local")));
            return m;
        };
        auto query = std::make_shared<DnsQueryMessage>();
        query->AddRecord(Questions, std::make_shared<dnsquestion>(type, dnstype::PTR, dnsclass::IN, false));
        const QueryContext context{Source("198.18.0.2", 5353), 2, query};

        SendResponse(context, response());
        clock.StepWallClock(step.first);
        run(200);
        ASSERT_EQ(sentAt.size(), 1u) << "the answer did not leave within its delay";
        EXPECT_GE(sentAt[0], 20);
        EXPECT_LE(sentAt[0], 120);

        SendResponse(context, response());  // at 200 ms: held back until one second after the first
        clock.StepWallClock(step.second);
        run(2000);
        ASSERT_EQ(sentAt.size(), 2u);
        EXPECT_GE(sentAt[1], sentAt[0] + 1000);
        EXPECT_LE(sentAt[1], 200 + 120 + 1000 + 1) << "later than the delay of the second answer plus one second";
        SetResponseHooksForTesting({});
        ResetAnsweringForTesting();
    }
}

}  // namespace
}  // namespace tmdns::testing
