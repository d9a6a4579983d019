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

}  // namespace platform
