#include "diag/event_recorder.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "diag/logger.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/named_mutex.h"
#include "platform/process_object.h"
#include "platform/thread_name.h"

namespace diag {

namespace {

constexpr uint32_t kMutexWaitMs = 1000;
constexpr size_t kMaxPathLength = 255;

// Serializes creating the log file with other processes using the library.
struct FileMutex : platform::NamedMutex {
    FileMutex() : NamedMutex("CMDNS_EventRecorderMutex") {}
};

struct RecorderState {
    RecorderState() {
        // What the recorder thread uses is made first, so it is destroyed after this state
        // has stopped the thread.
        CLogger::Prepare();
        platform::ProcessObject<FileMutex>::Get();
    }
    // Stops and joins the thread when the module's static objects end (dlclose or exit)
    // without an explicit stop: queued records reach the file and no thread outlives it.
    ~RecorderState() { StopThread(); }
    RecorderState(const RecorderState&) = delete;
    RecorderState& operator=(const RecorderState&) = delete;

    // Stops and joins the recorder thread, if it runs, and closes the file.
    void StopThread() {
        std::lock_guard<std::mutex> control(controlMutex);
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(traceLock);
            stopRequested = true;
        }
        eventChanged.notify_all();
        thread.join();
        if (fd >= 0) ::close(fd);
        fd = -1;
        noTemp = false;
    }

    // The trace lock: guards the queue and the flags below it. Held only to add, take or
    // drop records, never while writing the file or logging.
    std::mutex traceLock;
    std::condition_variable eventChanged;
    bool eventSignalled = false;  // the recorder event (manual reset)
    bool stopRequested = false;
    std::list<TraceRecord> queue;
    size_t count = 0;
    uint64_t dropped = 0;  // records dropped since writing last succeeded

    // Guards starting and stopping the thread.
    std::mutex controlMutex;
    std::thread thread;

    // Used by the recorder thread only, and by Stop after the join.
    int fd = -1;
    // TEMP was missing: no file is tried until the next start. Written by the recorder thread
    // (and Stop after the join); read by QueueTraceRecord, which then does not wake a thread
    // that has nothing to do: two context switches per traced function otherwise.
    std::atomic<bool> noTemp{false};
};

// Null once the module's static objects are destroyed: records queued later are lost.
RecorderState* State() { return platform::ProcessObject<RecorderState>::Get(); }

// The log file, opened on first use; -1 while there is none.
int LogFile(RecorderState& state) {
    if (state.fd >= 0) return state.fd;  // only this thread opens or closes it
    if (state.noTemp) return -1;
    // Serializes creating the file with other processes using the library.
    platform::NamedMutexLock lock(*platform::ProcessObject<FileMutex>::Get(), kMutexWaitMs);
    const auto temp = platform::GetEnvironmentVariable("TEMP");
    if (!temp || temp->empty()) {
        state.noTemp = true;
        return -1;
    }
    const auto now = platform::UtcNow().time_of_day();
    char name[32];
    std::snprintf(name, sizeof name, "/MDNS_LOG_%02d_%02d.txt", static_cast<int>(now.minutes()),
                  static_cast<int>(now.seconds()));
    const std::string path = *temp + name;
    if (path.size() > kMaxPathLength) return -1;
    // No O_TRUNC, no O_APPEND: an existing file is overwritten from its start. O_NOFOLLOW
    // refuses a symbolic link planted at the predictable name.
    state.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    return state.fd;
}

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // disk full or similar: the line is lost
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void WriteRecord(int fd, const TraceRecord& record) {
    int minute = 0, second = 0, millisecond = 0;
    if (!record.time.is_special()) {
        static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        const auto sinceEpoch = record.time - epoch;
        const time_t seconds = static_cast<time_t>(sinceEpoch.ticks() / sinceEpoch.ticks_per_second());
        tm local{};
        if (::localtime_r(&seconds, &local) != nullptr) {
            minute = local.tm_min;
            second = local.tm_sec;
        }
        millisecond = static_cast<int>(record.time.time_of_day().total_milliseconds() % 1000);
    }
    char line[4 * TraceRecord::kFieldSize];
    const int n = std::snprintf(line, sizeof line, "%s\t%s\t%s\t%u\t%u\t%d:%d:%d\r\n", record.sourceFile,
                                record.function, record.text, record.line, record.thread, minute, second,
                                millisecond);
    if (n > 0) WriteAll(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Writes queued records while there are some and the file is there.
void WriteQueued(RecorderState& state) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state.traceLock);
            if (state.queue.empty()) return;
        }
        const int fd = LogFile(state);
        if (fd < 0) return;  // records stay queued; the next record tries again
        TraceRecord record;
        uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(state.traceLock);
            if (state.queue.empty()) return;
            record = state.queue.front();
            state.queue.pop_front();
            --state.count;
            dropped = state.dropped;
            state.dropped = 0;
        }
        if (dropped != 0) {
            CLogger::Instance().Log("Trace records dropped while the log file could not be written: %llu",
                                    static_cast<unsigned long long>(dropped));
        }
        WriteRecord(fd, record);
    }
}

void RecorderMain(RecorderState& state) {
    // Held for the life of the thread; the work goes on without it after the timeout.
    platform::NamedMutex threadMutex("MDNS_EventLog_EventThreadMutex");
    platform::NamedMutexLock threadLock(threadMutex, kMutexWaitMs);
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(state.traceLock);
            state.eventChanged.wait(lock, [&] { return state.eventSignalled || state.stopRequested; });
            state.eventSignalled = false;
            stopping = state.stopRequested;
        }
        try {
            WriteQueued(state);
        } catch (...) {
            // Nothing here is expected to throw; an escaping exception would end the process.
        }
        if (stopping) return;
    }
}

}  // namespace

void QueueTraceRecord(const TraceRecord& record) noexcept {
    RecorderState* recorder = State();
    if (recorder == nullptr) return;
    RecorderState& state = *recorder;
    bool firstDrop = false;
    try {
        std::lock_guard<std::mutex> lock(state.traceLock);
        if (state.count >= kMaxQueuedTraceRecords) {
            state.queue.pop_front();
            --state.count;
            firstDrop = state.dropped++ == 0;
        }
        state.queue.push_back(record);
        ++state.count;
        state.eventSignalled = true;
    } catch (...) {
        return;  // no memory for the copy: this record is lost
    }
    if (!state.noTemp.load(std::memory_order_relaxed)) state.eventChanged.notify_one();
    if (firstDrop) {
        CLogger::Instance().Log("Trace record queue full (%zu records): dropping the oldest until the log file can be written",
                                kMaxQueuedTraceRecords);
    }
}

bool StartEventRecorder() noexcept {
    RecorderState* recorder = State();
    if (recorder == nullptr) return false;
    RecorderState& state = *recorder;
    try {
        std::lock_guard<std::mutex> control(state.controlMutex);
        if (state.thread.joinable()) return true;
        {
            std::lock_guard<std::mutex> lock(state.traceLock);
            state.stopRequested = false;
            // Records queued before the start are written at once.
            state.eventSignalled = !state.queue.empty();
        }
        state.thread = platform::StartNamedThread("dovex-recorder", [&state] { RecorderMain(state); });
        return true;
    } catch (...) {
        CLogger::Instance().Log("Event recorder thread could not be started");
        return false;
    }
}

void StopEventRecorder() noexcept {
    if (RecorderState* state = State()) state->StopThread();
}

size_t QueuedTraceRecordCountForTesting() {
    RecorderState& state = *State();
    std::lock_guard<std::mutex> lock(state.traceLock);
    return state.count;
}

std::vector<TraceRecord> QueuedTraceRecordsForTesting() {
    RecorderState& state = *State();
    std::lock_guard<std::mutex> lock(state.traceLock);
    return std::vector<TraceRecord>(state.queue.begin(), state.queue.end());
}

void DiscardQueuedTraceRecordsForTesting() { DiscardQueuedTraceRecords(); }

void DiscardQueuedTraceRecords() noexcept {
    RecorderState* state = State();
    if (state == nullptr) return;
    std::lock_guard<std::mutex> lock(state->traceLock);
    state->queue.clear();
    state->count = 0;
    state->dropped = 0;
}

}  // namespace diag
