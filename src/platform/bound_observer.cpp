#include "platform/bound_observer.h"

#include <dlfcn.h>

namespace platform {

void NotifyBoundReached(const char* text) noexcept {
    using Observer = void (*)(const char*);
    // Looked up at each call, which is rare: each bound is reported once.
    const auto observer = reinterpret_cast<Observer>(dlsym(RTLD_DEFAULT, kBoundObserverSymbol));
    if (observer != nullptr && text != nullptr) observer(text);
}

}  // namespace platform
