#pragma once
// One named thread that runs posted jobs in order. It stands in for a thread per
// notification: the poster never waits for a job, and the number of threads stays one
// however many notifications arrive at once. Its owner stops and joins it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "platform/mutex.h"

namespace discovery {

class SerialWorker {
public:
    using Job = std::function<void()>;

    // `threadName` names the thread (platform/thread_name.h) while it runs.
    explicit SerialWorker(std::string threadName);
    ~SerialWorker();  // Stop
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    enum class Posted { Queued, Stopped, Full };

    // Queues a job and starts the thread if needed. Stopped or Full: the job was dropped
    // (once stopped, or when the queue holds kMaxQueued jobs already). What a job throws is
    // caught. Never waits for a job.
    Posted Post(Job job) EXCLUDES(_lock);

    // Runs the jobs already queued, then ends and joins the thread; later posts are dropped.
    // Called from a job, it only marks the stop (the next Stop from elsewhere joins).
    void Stop() EXCLUDES(_lock);
    // After a Stop that joined: accepts posts again.
    void Resume() EXCLUDES(_lock);

    static constexpr size_t kMaxQueued = 100000;

private:
    void Run() EXCLUDES(_lock);

    const std::string _threadName;
    platform::Mutex _lock;
    std::condition_variable _changed;
    std::deque<Job> _jobs GUARDED_BY(_lock);
    std::thread _thread GUARDED_BY(_lock);
    std::thread::id _threadId GUARDED_BY(_lock);
    bool _stopping GUARDED_BY(_lock) = false;
};

}  // namespace discovery
