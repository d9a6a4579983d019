#pragma once
// A process-wide object with a defined end. It is made on the first Get() in static storage
// and destroyed with the other static objects of its module: by dlclose for the shared
// library, at exit otherwise. Static objects end in the reverse order their construction
// finished, so an object that uses another one while it ends makes that one first (calls
// its Get() in its own constructor).
//
// Once the object is destroyed Get() returns null, also on every later call: code that runs
// after it (a trace line from a later static destructor, the shared object's destructor at
// process exit) skips its work instead of touching freed memory. The destruction itself must
// not race other users; when it runs every thread of the library has been joined.
#include <atomic>

namespace platform {

template <class T>
class ProcessObject {
public:
    // The object, made by T's default constructor on the first call; null once destroyed.
    static T* Get() {
        static Holder holder;
        return _live.load(std::memory_order_acquire);
    }

    ProcessObject() = delete;

private:
    struct Holder {
        Holder() { _live.store(&object, std::memory_order_release); }
        ~Holder() { _live.store(nullptr, std::memory_order_release); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        T object;
    };

    // Constant-initialised and trivially destructible: readable before the object is made
    // and after it is gone.
    static constinit inline std::atomic<T*> _live{nullptr};
};

// A process-wide object that outlives the module's static objects (threads and static
// destructors may still use it at exit) and that its owner frees once nothing uses it any
// more, as the shared library does before it is unmapped. Get() makes it again after a
// Release.
template <class T>
class ReleasableObject {
public:
    static T& Get() {
        T* object = _object.load(std::memory_order_acquire);
        if (object != nullptr) return *object;
        T* made = new T();
        if (!_object.compare_exchange_strong(object, made, std::memory_order_acq_rel)) {
            delete made;  // another thread was first; `object` holds its one
            return *object;
        }
        return *made;
    }

    // Frees the object. Nothing may use it at the same time.
    static void Release() { delete _object.exchange(nullptr, std::memory_order_acq_rel); }

    ReleasableObject() = delete;

private:
    static constinit inline std::atomic<T*> _object{nullptr};
};

}  // namespace platform
