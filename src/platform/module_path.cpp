#include "platform/module_path.h"

#include <limits.h>
#include <unistd.h>

namespace platform {

std::optional<std::string> ModuleFileName() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    // A result filling the whole buffer may have been cut: treat it as unknown.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return std::nullopt;
    return std::string(path, static_cast<size_t>(n));
}

}  // namespace platform
