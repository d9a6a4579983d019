/*
 * Routes string events from registered providers to an environment consumer and to in-process
 * captures, through one shared registry. Registering claims a slot and returns a handle that packs
 * slot number and generation, and later calls resolve that handle again. Each slot caches the
 * highest level its consumers want, so the cache has to be recomputed whenever a registration or a
 * capture comes or goes. The enabled check reads atomics only, while a write holds the mutex
 * through the whole delivery, so events reach consumers one after another. Entry points first
 * fetch the registry and must cope with null late in process shutdown.
 */
#include "platform/event_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/environment.h"
#include "platform/process_object.h"

namespace platform {

namespace {

// Also the largest slot number a handle can carry, since handles count slots from 1.
constexpr size_t kMaxProviders = 64;

struct ProviderSlot {
    // Bumped on every registration of the slot, so that a stale handle never matches.
    std::atomic<uint32_t> generation{0};
    // Highest level some consumer wants; 0 = nobody listens.
    std::atomic<uint8_t> enabledLevel{0};
    bool inUse = false;  // guarded by the registry's mutex
    EventGuid guid{};    // guarded by the registry's mutex
};

// The consumer configured by TMDNS_TRACE.
struct EnvironmentConsumer {
    uint8_t level = 0;  // 0 = not configured
    int fd = -1;
};

// Repeats write() because one call may take only part of the text. An interrupted call is retried;
// another error drops the rest silently, so a failing trace file never turns into an error of
// EventWriteString.
void WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

EnvironmentConsumer ParseEnvironmentConsumer() {
    EnvironmentConsumer consumer;
    const auto value = GetEnvironmentVariable("TMDNS_TRACE");
    if (!value || value->empty()) return consumer;
    const std::string& text = *value;
    size_t pos = 0;
    unsigned level = 0;
    // Stopping once the value passes 255 keeps it from overflowing on long digit strings. "2560"
    // stops after 256 with a digit left over, and the range check below refuses it.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && level <= 255) {
        level = level * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    // A colon must be followed by at least one byte, so "4" and "4:/tmp/t" pass while "4:", "0"
    // and "4x" do not.
    const bool wellFormed = pos > 0 && level >= 1 && level <= 255 &&
                            (pos == text.size() || (text[pos] == ':' && pos + 1 < text.size()));
    if (!wellFormed) {
        WriteAll(STDERR_FILENO, "tmdns: TMDNS_TRACE ignored: expected LEVEL or LEVEL:PATH, LEVEL 1..255\n");
        return consumer;
    }
    if (pos == text.size()) {
        consumer.fd = STDERR_FILENO;
    } else {
        const std::string path = text.substr(pos + 1);
        // O_APPEND puts each write at the current end of the file, so earlier content stays.
        // O_CLOEXEC keeps the descriptor out of programs this process executes.
        consumer.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (consumer.fd < 0) {
            WriteAll(STDERR_FILENO, "tmdns: cannot open the TMDNS_TRACE file " + path + ": " + std::strerror(errno) + "\n");
            return consumer;
        }
    }
    // Set last, so that a nonzero level implies a usable descriptor. The early returns above leave
    // 0, and Deliver then never touches fd.
    consumer.level = static_cast<uint8_t>(level);
    return consumer;
}

std::string EnvironmentLine(uint8_t level, const char* text) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03ld [%u] ", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000000L, static_cast<unsigned>(level));
    std::string line = prefix;
    line += text;
    // Text that already ends in a newline gets no second one, so an event does not leave a blank
    // line behind it.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

// Mirrors writeFailureError != 0. Both change together under the mutex.
std::atomic<bool> g_writeFailureSet{false};

}  // namespace

// A friend of TraceCapture: it reads the capture's filter and appends to its events directly,
// under this mutex.
struct TraceRegistry {
    std::mutex mutex;  // guards everything below except the slots' atomics
    std::array<ProviderSlot, kMaxProviders> slots;
    // Not owned. A capture adds itself in its constructor and takes itself out in its destructor.
    std::vector<TraceCapture*> captures;
    EnvironmentConsumer environment;
    bool environmentRead = false;
    uint32_t writeFailureError = 0;
    // Writes still to fail; a negative count is never decremented and so lasts until it is set
    // again.
    int writeFailureCount = 0;
    bool registerFailure = false;

    TraceRegistry() = default;
    ~TraceRegistry() {
        // Leaves stderr open when it is the trace target, and also skips the -1 of an unconfigured
        // consumer.
        if (environment.fd > STDERR_FILENO) ::close(environment.fd);
    }
    TraceRegistry(const TraceRegistry&) = delete;
    TraceRegistry& operator=(const TraceRegistry&) = delete;

    // Null once the module's static objects are destroyed: providers that unregister or
    // write later find no handle of theirs.
    static TraceRegistry* Get() { return ProcessObject<TraceRegistry>::Get(); }

    // Slot of a live handle, or null. Called with or without the mutex.
    ProviderSlot* SlotOf(EventHandle handle) {
        // The low half is the slot number plus one, so handle 0 resolves to nothing. The first
        // registration in slot 0 has generation 1 and handle 0x0000000100000001.
        const uint64_t index = (handle & 0xFFFFFFFFu);
        if (index == 0 || index > kMaxProviders) return nullptr;
        ProviderSlot& slot = slots[index - 1];
        const uint32_t generation = static_cast<uint32_t>(handle >> 32);
        if (generation == 0 || slot.generation.load(std::memory_order_acquire) != generation) return nullptr;
        return &slot;
    }

    // Recomputes what the consumers want of one slot. Called with the mutex held.
    void UpdateLevel(ProviderSlot& slot) {
        // The maximum over the consumers: with environment level 2 and a capture of this provider
        // at 4 the slot gets 4. Deliver filters again, so a level 3 event then reaches the capture
        // alone. A free slot gets 0.
        uint8_t level = 0;
        if (slot.inUse) {
            level = environment.level;
            for (const TraceCapture* capture : captures) {
                if (capture->_provider == slot.guid) level = std::max(level, capture->_maxLevel);
            }
        }
        slot.enabledLevel.store(level, std::memory_order_release);
    }

    // Visits every slot because the same GUID may be registered more than once, each time with a
    // slot of its own. Called with the mutex held.
    void UpdateLevels(const EventGuid& guid) {
        for (ProviderSlot& slot : slots) {
            if (slot.inUse && slot.guid == guid) UpdateLevel(slot);
        }
    }

    // A capture may exist before its provider registers: no slot matches yet, and EventRegister
    // picks the capture up through UpdateLevel.
    static void AddCapture(TraceCapture* capture) {
        TraceRegistry* r = Get();
        if (r == nullptr) return;
        std::lock_guard<std::mutex> lock(r->mutex);
        r->captures.push_back(capture);
        r->UpdateLevels(capture->_provider);
    }

    static void RemoveCapture(TraceCapture* capture) {
        TraceRegistry* r = Get();
        if (r == nullptr) return;
        std::lock_guard<std::mutex> lock(r->mutex);
        // Erased before the levels are recomputed, otherwise the departing capture would still
        // count. Taking the mutex also waits for a delivery in progress, so none can reach a
        // destroyed capture.
        r->captures.erase(std::remove(r->captures.begin(), r->captures.end(), capture), r->captures.end());
        r->UpdateLevels(capture->_provider);
    }

    // Delivers one event. Called with the mutex held; false when storing it ran out of memory.
    bool Deliver(const ProviderSlot& slot, uint8_t level, const char* text) {
        bool stored = true;
        try {
            if (environment.level != 0 && level <= environment.level) {
                WriteAll(environment.fd, EnvironmentLine(level, text));
            }
            for (TraceCapture* capture : captures) {
                if (capture->_provider == slot.guid && level <= capture->_maxLevel) {
                    capture->_events.push_back(TraceEvent{level, text});
                }
            }
        } catch (const std::bad_alloc&) {
            // Consumers served before the allocation failed keep the event; those after it in the
            // order do not get it.
            stored = false;
        }
        return stored;
    }
};

EventHandle EventRegister(const EventGuid& provider) {
    TraceRegistry* r = TraceRegistry::Get();
    if (r == nullptr) return 0;
    std::lock_guard<std::mutex> lock(r->mutex);
    // Done before the first slot is in use, so no existing slot needs its level recomputed for the
    // new environment level.
    if (!r->environmentRead) {
        r->environment = ParseEnvironmentConsumer();
        r->environmentRead = true;
    }
    if (r->registerFailure) return 0;
    for (size_t i = 0; i < kMaxProviders; ++i) {
        ProviderSlot& slot = r->slots[i];
        if (slot.inUse) continue;
        slot.inUse = true;
        slot.guid = provider;
        uint32_t generation = slot.generation.load(std::memory_order_relaxed) + 1;
        // Generation 0 marks an invalid handle in SlotOf, so the counter skips it when it wraps
        // around.
        if (generation == 0) generation = 1;
        slot.generation.store(generation, std::memory_order_release);
        r->UpdateLevel(slot);
        // Registering raises the generation once and unregistering once more, so reusing slot 0
        // gives generation 3 and handle 0x0000000300000001.
        return (static_cast<uint64_t>(generation) << 32) | (i + 1);
    }
    // All slots are taken.
    return 0;
}

void EventUnregister(EventHandle handle) {
    TraceRegistry* r = TraceRegistry::Get();
    if (r == nullptr) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    ProviderSlot* slot = r->SlotOf(handle);
    if (slot == nullptr) return;
    slot->inUse = false;
    // A new generation makes the old handle unknown at once.
    slot->generation.fetch_add(1, std::memory_order_acq_rel);
    // With inUse already false this stores level 0.
    r->UpdateLevel(*slot);
}

bool EventProviderEnabled(EventHandle handle, uint8_t level, uint64_t /*keyword: every consumer takes all*/) {
    TraceRegistry* r = TraceRegistry::Get();
    if (r == nullptr) return false;
    // Takes no lock, which lets EventWriteString call this while it holds the mutex. The answer
    // may be outdated by the time the caller writes, so the write checks again.
    ProviderSlot* slot = r->SlotOf(handle);
    if (slot == nullptr) return false;
    const uint8_t enabled = slot->enabledLevel.load(std::memory_order_acquire);
    return enabled != 0 && level <= enabled;
}

uint32_t EventWriteString(EventHandle handle, uint8_t level, uint64_t keyword, const char* text) {
    TraceRegistry* r = TraceRegistry::Get();
    if (r == nullptr) return kEventErrorInvalidHandle;
    if (text == nullptr) text = "";
    std::lock_guard<std::mutex> lock(r->mutex);
    ProviderSlot* slot = r->SlotOf(handle);
    if (slot == nullptr) return kEventErrorInvalidHandle;
    // Tested after the handle, so an unknown handle still reports its own error, and before the
    // level, so the set failure shows even when nobody listens.
    if (g_writeFailureSet.load(std::memory_order_acquire) && r->writeFailureError != 0) {
        const uint32_t error = r->writeFailureError;
        // With count 2 the first write leaves 1, the second reaches 0 and clears the failure but
        // still returns the error, and the third is delivered.
        if (r->writeFailureCount > 0 && --r->writeFailureCount == 0) {
            r->writeFailureError = 0;
            g_writeFailureSet.store(false, std::memory_order_release);
        }
        return error;
    }
    if (!EventProviderEnabled(handle, level, keyword)) return 0;
    return r->Deliver(*slot, level, text) ? 0 : kEventErrorNoMemory;
}

TraceCapture::TraceCapture(const EventGuid& provider, uint8_t maxLevel) : _provider(provider), _maxLevel(maxLevel) {
    // The provider and level are initialized before this runs, as they must be: the registry reads
    // them at once and may deliver from then on.
    TraceRegistry::AddCapture(this);
}

TraceCapture::~TraceCapture() { TraceRegistry::RemoveCapture(this); }

std::vector<TraceEvent> TraceCapture::Events() const {
    TraceRegistry* r = TraceRegistry::Get();
    if (r == nullptr) return _events;
    // The copy is made under the mutex because a write on another thread may be appending.
    std::lock_guard<std::mutex> lock(r->mutex);
    return _events;
}

void TraceCapture::Clear() {
    TraceRegistry* r = TraceRegistry::Get();
    if (r == nullptr) {
        _events.clear();
        return;
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    _events.clear();
}

void SetEventWriteFailureForTesting(uint32_t error, int count) {
    TraceRegistry* r = TraceRegistry::Get();
    if (r == nullptr) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    // A count of 0 ends the failure just as error 0 does.
    r->writeFailureError = (count == 0) ? 0 : error;
    r->writeFailureCount = count;
    g_writeFailureSet.store(r->writeFailureError != 0, std::memory_order_release);
}

void SetEventRegisterFailureForTesting(bool fail) {
    TraceRegistry* r = TraceRegistry::Get();
    if (r == nullptr) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    r->registerFailure = fail;
}

}  // namespace platform
