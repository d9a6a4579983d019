// The resolver's own state (TXT asked, TXT known, SRV asked, valid) through its two entry
// points, and what it tells the tables: whether the device list's data changed. Failed engine
// calls are logged by the status's name.
#include "discovery/bonjourserviceresolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_queries.h"
#include "platform/debug_output.h"
#include "txt_bytes.h"

using namespace discovery;

namespace {

constexpr const char* kFull = "peer._zel-qa._tcp.local.";
constexpr uint16_t kTxt = 16, kSrv = 33, kA = 1;

// One step of a resolver's life and what it must look like afterwards.
struct Step {
    const char* what;
    NotificationState state;
    uint16_t rrtype;  // 0: the browse's add
    std::vector<std::string> txt;
    bool changed;
    uint8_t valid;
    bool txtKnown;
    bool srvAsked;
};

const std::vector<std::string> kPeer = {"G=guid-1", "AN=Peer", "P=7", "MI1=02:4C:00:00:00:01&198.18.0.2"};
const std::vector<std::string> kRenamed = {"G=guid-1", "AN=Renamed", "P=7", "MI1=02:4C:00:00:00:01&198.18.0.2"};

TEST(Resolver, StateFollowsTheNotificationsAndReportsOnlyVisibleChanges) {
    FakeQueries::Instance().Clear();
    BonjourServiceResolver r(7, 2, kFull, "peer", "_zel-qa._tcp", "local");
    EXPECT_TRUE(r.txtAsked());
    EXPECT_FALSE(r.srvAsked());
    EXPECT_EQ(r.valid(), 0);
    const std::vector<Step> steps = {
        {"browse add", Added, 0, {}, false, 1, false, false},
        {"first TXT", Added, kTxt, kPeer, true, 1, true, true},
        {"the same TXT again", Added, kTxt, kPeer, false, 1, true, true},
        {"SRV while valid", Added, kSrv, {}, false, 1, true, true},
        {"changed TXT", Added, kTxt, kRenamed, true, 1, true, true},
        {"TXT withdrawn", Removed, kTxt, {}, true, 0, true, true},
        {"TXT withdrawn again", Removed, kTxt, {}, false, 0, true, true},
        {"SRV brings it back", Added, kSrv, {}, true, 1, true, true},
        {"an A record", Added, kA, {}, false, 1, true, true},
        {"SRV withdrawn", Removed, kSrv, {}, true, 0, true, true},
        {"browse add again", Added, 0, {}, false, 1, true, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        bool changed = false;
        if (s.rrtype == 0)
            r.OnBrowseAdded();
        else
            changed = r.OnRecordNotification(s.state, s.rrtype, TxtBytes(s.txt));
        EXPECT_EQ(changed, s.changed);
        EXPECT_EQ(r.valid(), s.valid);
        EXPECT_EQ(r.txtKnown(), s.txtKnown);
        EXPECT_EQ(r.srvAsked(), s.srvAsked);
        EXPECT_EQ(r.HasData(), s.valid == 1 && s.txtKnown);
    }
    EXPECT_EQ(r.fields().advertisedName, "Renamed");  // the fields stay when the TXT goes
    EXPECT_EQ(FakeQueries::Instance().Running(kFull, kSrv).size(), 1u);  // asked once
}

bool Logged(const platform::DebugOutputCapture& capture, const std::string& part) {
    const std::vector<std::string> texts = capture.Texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// Regression: a refused TmdnsStartQuery or TmdnsStopQuery was dropped without a trace.
TEST(Resolver, ARefusedQueryIsLoggedByItsStatusAndAskedAgainByTheNextTxt) {
    platform::DebugOutputCapture capture;
    FakeQueries::Instance().Clear();
    FakeQueries::Instance().startRefusal = TMDNS_UnknownInterface;
    {
        BonjourServiceResolver r(7, 2, kFull, "peer", "_zel-qa._tcp", "local");
        EXPECT_FALSE(r.txtAsked());
        EXPECT_TRUE(Logged(capture, "TmdnsStartQuery TXT for " + std::string(kFull) + " on 2 failed: TMDNS_UnknownInterface"));
        // A TXT record that arrives all the same (from another query) is read; the SRV query
        // is refused as well, and tried again at the next TXT record.
        r.OnRecordNotification(Added, kTxt, TxtBytes(kPeer));
        EXPECT_FALSE(r.srvAsked());
        EXPECT_TRUE(Logged(capture, "TmdnsStartQuery SRV for " + std::string(kFull) + " on 2 failed"));
        FakeQueries::Instance().startRefusal = TMDNS_Success;
        r.OnRecordNotification(Added, kTxt, TxtBytes(kPeer));
        EXPECT_TRUE(r.srvAsked());
        FakeQueries::Instance().stopRefusal = TMDNS_Failure;
    }  // destroyed: the SRV query's stop is refused
    EXPECT_TRUE(Logged(capture, "TmdnsStopQuery SRV failed: TMDNS_Failure"));
    FakeQueries::Instance().Clear();
}

}  // namespace
