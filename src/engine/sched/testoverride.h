#pragma once
// An object the engine normally takes from its process-wide default, which a unit test may
// replace for the objects created while its replacement is installed (the responder's and
// the queriers' environments).
#include <memory>
#include <mutex>

namespace tmdns {

template <typename T>
class TestOverride {
public:
    // The installed replacement, else `standard`.
    std::shared_ptr<T> Get(const std::shared_ptr<T>& standard) const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _replacement ? _replacement : standard;
    }
    // Null removes the replacement.
    void Set(std::shared_ptr<T> replacement) {
        std::lock_guard<std::mutex> lock(_mutex);
        _replacement = std::move(replacement);
    }

private:
    mutable std::mutex _mutex;  // guards _replacement
    std::shared_ptr<T> _replacement;
};

}  // namespace tmdns
