// The engine through a sleep, on a lab host: a private D-Bus daemon with this program playing
// logind, N advertisements of _sleep._tcp, M browses of a type that a peer advertises, and a
// callback thread that takes BUSY ms per callback once everything is found. It then emits
// PrepareForSleep(true), measures until the engine releases its delay lock, and with --resume
// emits PrepareForSleep(false) and waits until everything is found again. One JSON object per
// line on standard output; exit 0 when every step finished in time.
//
// Usage: sleep_probe PEER_TYPE N M BUSY_MS [--resume]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/tmdns.h"
#include "fakelogind.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<int> g_advertised{0};   // advertisements currently Added
std::atomic<int> g_found{0};        // browses that currently report the peer
std::atomic<int> g_busyMs{0};
std::atomic<int> g_callbacks{0};

void OnAdvertise(uint64_t, TMDNS_Status, NotificationState state, const char*, const char*, const char*, void*) {
    g_advertised += state == Added ? 1 : -1;
    ++g_callbacks;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_busyMs.load()));
}

void OnBrowse(uint64_t, TMDNS_Status, NotificationState state, uint32_t, const char*, const char*, const char*, void*) {
    g_found += state == Added ? 1 : -1;
    ++g_callbacks;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_busyMs.load()));
}

template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long Ms(Clock::time_point from) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: sleep_probe PEER_TYPE N M BUSY_MS [--resume]\n");
        return 2;
    }
    const char* peerType = argv[1];
    const int adverts = std::atoi(argv[2]);
    const int browses = std::atoi(argv[3]);
    const int busyMs = std::atoi(argv[4]);
    const bool resume = argc > 5 && std::strcmp(argv[5], "--resume") == 0;
    if (!fakelogind::PrivateBus::Available()) {
        std::printf("SKIP: dbus-daemon is not installed\n");
        return 77;
    }
    fakelogind::PrivateBus bus;
    if (!bus.Start()) return 1;
    fakelogind::FakeLogind logind(bus.Address());
    if (!logind.Ok()) return 1;

    TmdnsInitialize();
    std::thread events([] { TmdnsProcessEvents(); });
    int failures = 0;
    // `ok` is the result of a wait; the time is taken after it.
    auto step = [&](const char* what, bool ok, Clock::time_point from) {
        const long ms = Ms(from);
        std::printf("{\"event\":\"%s\",\"ok\":%s,\"ms\":%ld,\"wall\":%.6f,\"advertised\":%d,\"found\":%d}\n", what,
                    ok ? "true" : "false", ms, WallNow(), g_advertised.load(), g_found.load());
        std::fflush(stdout);
        if (!ok) ++failures;
    };

    std::vector<uint64_t> handles;
    auto start = Clock::now();
    for (int i = 0; i < adverts; ++i) {
        uint64_t h = 0;
        const std::string name = "Sleeper " + std::to_string(i);
        if (TmdnsStartAdvertise(&h, 0, name.c_str(), "_sleep._tcp", nullptr, 9, 0, nullptr, &OnAdvertise, nullptr) ==
            TMDNS_Success)
            handles.push_back(h);
    }
    std::vector<uint64_t> browseHandles;
    for (int i = 0; i < browses; ++i) {
        uint64_t h = 0;
        if (TmdnsStartBrowse(&h, 0, peerType, nullptr, &OnBrowse, reinterpret_cast<void*>(static_cast<intptr_t>(i))) ==
            TMDNS_Success)
            browseHandles.push_back(h);
    }
    step("started", WaitFor([&] { return g_advertised == adverts && g_found == browses && logind.OpenLocks() == 1; },
                            30s),
         start);

    g_busyMs = busyMs;
    const int callbacksBefore = g_callbacks.load();
    start = Clock::now();
    logind.EmitPrepareForSleep(true);
    const bool released = WaitFor([&] { return logind.OpenLocks() == 0; }, 10s);
    step("released", released, start);
    // Every browse reports its peer removed; with a busy callback thread that can take a while
    // after the machine was let go.
    step("removed", WaitFor([&] { return g_found == 0 && g_advertised == 0; }, 60s), start);
    std::printf("{\"event\":\"callbacks\",\"count\":%d}\n", g_callbacks.load() - callbacksBefore);
    g_busyMs = 0;

    if (resume) {
        start = Clock::now();
        logind.EmitPrepareForSleep(false);
        step("resumed", WaitFor([&] { return g_advertised == adverts && g_found == browses && logind.OpenLocks() == 1; },
                                30s),
             start);
    }

    for (const uint64_t h : browseHandles) TmdnsStopBrowse(h);
    for (const uint64_t h : handles) TmdnsStopAdvertise(h);
    TmdnsCancelEvents();
    events.join();
    TmdnsUninitialize();
    return failures == 0 ? 0 : 1;
}
