#pragma once
// The engine for one run of a subcommand: TmdnsInitialize, and the event thread that sits in
// TmdnsProcessEvents so that the callbacks run. The session owns that thread: Close (or the
// destructor) lets it go once every queued callback was delivered, joins it and calls
// TmdnsUninitialize.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/api/tmdns.h"

namespace dovex {

class EngineSession {
  public:
    EngineSession() = default;
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // TmdnsInitialize; on success starts the event thread. Returns the engine's status.
    TMDNS_Status Open();
    // Delivers every callback queued so far, then stops and joins the event thread and
    // uninitializes the engine. Idempotent.
    void Close();

  private:
    void EventThread();

    bool _initialized = false;
    std::thread _events;
    std::mutex _lock;  // guards _finished
    std::condition_variable _changed;
    bool _finished = false;
};

}  // namespace dovex
