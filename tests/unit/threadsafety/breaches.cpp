// Code the thread-safety analysis must refuse, one case per BREACH_* macro (see
// check_breaches.py); with none defined the file is the correct counterpart and compiles
// cleanly. Only compiled by that check, never linked.
#include <condition_variable>

#include "discovery/bonjourservicehelper.h"
#include "platform/mutex.h"

namespace {

class Counter {
public:
    void Add() EXCLUDES(_lock) {
        platform::MutexLock hold(_lock);
        AddLocked();
    }
    int Read() EXCLUDES(_lock) {
        platform::MutexLock hold(_lock);
        return _value;
    }
    void WaitUntilPositive() EXCLUDES(_lock) {
        platform::MutexLock hold(_lock);
        while (_value <= 0) hold.Wait(_changed);
    }
    void AddAfterRelocking() EXCLUDES(_lock) {
        platform::MutexLock hold(_lock);
        hold.Unlock();
        hold.Lock();
        ++_value;
    }
#if defined(BREACH_UNGUARDED_WRITE)
    void Clear() { _value = 0; }
#endif
#if defined(BREACH_LOCKED_WITHOUT_LOCK)
    void AddUnlocked() { AddLocked(); }
#endif
#if defined(BREACH_WRITE_AFTER_UNLOCK)
    void AddAfterUnlock() EXCLUDES(_lock) {
        platform::MutexLock hold(_lock);
        hold.Unlock();
        ++_value;
        hold.Lock();
    }
#endif
#if defined(BREACH_REENTRY)
    int AddAndRead() EXCLUDES(_lock) {
        platform::MutexLock hold(_lock);
        AddLocked();
        return Read();
    }
#endif

private:
    void AddLocked() REQUIRES(_lock) {
        ++_value;
        _changed.notify_all();
    }

    platform::Mutex _lock;
    std::condition_variable _changed;
    int _value GUARDED_BY(_lock) = 0;
};

// Two locks with a fixed order.
platform::Mutex g_first;
platform::Mutex g_second ACQUIRED_AFTER(g_first);
int g_shared GUARDED_BY(g_second) = 0;

[[maybe_unused]] void InOrder() {
    platform::MutexLock first(g_first);
    platform::MutexLock second(g_second);
    ++g_shared;
}
#if defined(BREACH_ORDER)
[[maybe_unused]] void Reversed() {
    platform::MutexLock second(g_second);
    platform::MutexLock first(g_first);
    ++g_shared;
}
#endif

// The service tables' entry points take their lock themselves.
[[maybe_unused]] size_t UseTables(discovery::BonjourServiceHelper& tables) {
    size_t leaves = tables.LeafCount();
#if defined(BREACH_TABLES_REENTRY)
    tables.EnterCriticalSection();
    leaves += tables.LeafCount();
    tables.LeaveCriticalSection();
#endif
    return leaves;
}

}  // namespace

[[maybe_unused]] static Counter g_counter;
