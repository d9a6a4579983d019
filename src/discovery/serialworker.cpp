#include "discovery/serialworker.h"

#include "diag/logger.h"

namespace discovery {

SerialWorker::~SerialWorker() {
    Stop();
    // Only when destroyed from one of its own jobs (a host that calls exit in a callback): a
    // thread cannot join itself, and the process is ending.
    if (_thread.joinable()) _thread.detach();
}

bool SerialWorker::Post(Job job) {
    std::lock_guard<std::mutex> hold(_lock);
    if (_stopping || _jobs.size() >= kMaxQueued) return false;
    _jobs.push_back(std::move(job));
    if (!_thread.joinable()) {
        _thread = std::thread([this] { Run(); });
        _threadId = _thread.get_id();
    }
    _changed.notify_one();
    return true;
}

void SerialWorker::Run() {
    std::unique_lock<std::mutex> hold(_lock);
    for (;;) {
        _changed.wait(hold, [&] { return _stopping || !_jobs.empty(); });
        if (_jobs.empty()) return;  // stopping and drained
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        hold.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            diag::CLogger::Instance().Log("worker: a job failed: %s", e.what());
        } catch (...) {
            diag::CLogger::Instance().Log("worker: a job failed");
        }
        job = nullptr;
        hold.lock();
    }
}

void SerialWorker::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(_lock);
        _stopping = true;
        _changed.notify_all();
        if (_thread.joinable() && _threadId == std::this_thread::get_id()) return;
        thread = std::move(_thread);
    }
    if (thread.joinable()) thread.join();
}

void SerialWorker::Resume() {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_thread.joinable()) _stopping = false;
}

}  // namespace discovery
