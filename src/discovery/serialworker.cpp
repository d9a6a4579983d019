#include "discovery/serialworker.h"

#include "diag/logger.h"
#include "platform/thread_name.h"

namespace discovery {

SerialWorker::SerialWorker(std::string threadName) : _threadName(std::move(threadName)) {}

SerialWorker::~SerialWorker() {
    Stop();
    // Only when destroyed from one of its own jobs (a host that calls exit in a callback): a
    // thread cannot join itself, and the process is ending.
    platform::MutexLock hold(_lock);
    if (_thread.joinable()) _thread.detach();
}

SerialWorker::Posted SerialWorker::Post(Job job) {
    platform::MutexLock hold(_lock);
    if (_stopping) return Posted::Stopped;
    if (_jobs.size() >= kMaxQueued) return Posted::Full;
    _jobs.push_back(std::move(job));
    if (!_thread.joinable()) {
        _thread = platform::StartNamedThread(_threadName, [this] { Run(); });
        _threadId = _thread.get_id();
    }
    _changed.notify_one();
    return Posted::Queued;
}

void SerialWorker::Run() {
    platform::MutexLock hold(_lock);
    for (;;) {
        while (!_stopping && _jobs.empty()) hold.Wait(_changed);
        if (_jobs.empty()) return;  // stopping and drained
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        hold.Unlock();
        try {
            job();
        } catch (const std::exception& e) {
            diag::CLogger::Instance().Log("worker %s: a job failed: %s", _threadName.c_str(), e.what());
        } catch (...) {
            diag::CLogger::Instance().Log("worker %s: a job failed", _threadName.c_str());
        }
        job = nullptr;
        hold.Lock();
    }
}

void SerialWorker::Stop() {
    std::thread thread;
    {
        platform::MutexLock hold(_lock);
        _stopping = true;
        _changed.notify_all();
        if (_thread.joinable() && _threadId == std::this_thread::get_id()) return;
        thread = std::move(_thread);
    }
    if (thread.joinable()) thread.join();
}

void SerialWorker::Resume() {
    platform::MutexLock hold(_lock);
    if (!_thread.joinable()) _stopping = false;
}

}  // namespace discovery
