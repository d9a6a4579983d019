#pragma once
// One thread that runs posted jobs in order. It stands in for a thread per notification:
// the poster never waits for a job, and the number of threads stays one however many
// notifications arrive at once. Its owner stops and joins it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace discovery {

class SerialWorker {
public:
    using Job = std::function<void()>;

    SerialWorker() = default;
    ~SerialWorker();  // Stop
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues a job and starts the thread if needed. False (job dropped) once stopped, or
    // when the queue holds maxQueued jobs already. What a job throws is caught.
    bool Post(Job job);

    // Runs the jobs already queued, then ends and joins the thread; later posts are dropped.
    // Called from a job, it only marks the stop (the next Stop from elsewhere joins).
    void Stop();
    // After a Stop that joined: accepts posts again.
    void Resume();

    static constexpr size_t kMaxQueued = 100000;

private:
    void Run();

    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<Job> _jobs;
    std::thread _thread;
    std::thread::id _threadId;
    bool _stopping = false;
};

}  // namespace discovery
