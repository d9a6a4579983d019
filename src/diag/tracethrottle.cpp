#include "diag/tracethrottle.h"

#include <algorithm>

namespace tmdns {

void TraceThrottle::Close(const char* format, Window& w, int64_t nowUs, std::vector<Summary>& due) {
    if (w.suppressed > 0) {
        due.push_back({format, w.level, w.suppressed, std::clamp<int64_t>(nowUs - w.startUs, 0, kWindowUs)});
        _pending -= w.suppressed;
    }
    w = Window{};
}

void TraceThrottle::Flush(int64_t nowUs, bool all, std::vector<Summary>& due) {
    if (_pending == 0) return;
    for (auto& [format, w] : _windows) {
        if (w.suppressed > 0 && (all || Over(w, nowUs))) Close(format, w, nowUs, due);
    }
}

bool TraceThrottle::Admit(const char* format, uint8_t level, int64_t nowUs, std::vector<Summary>& due) {
    Flush(nowUs, false, due);
    auto it = _windows.find(format);
    if (it == _windows.end()) {
        if (_windows.size() >= kMaxKinds) {
            std::erase_if(_windows, [&](const auto& entry) { return entry.second.suppressed == 0 && Over(entry.second, nowUs); });
            if (_windows.size() >= kMaxKinds) return true;
        }
        it = _windows.emplace(format, Window{}).first;
    }
    Window& w = it->second;
    if (w.written == 0 || Over(w, nowUs)) {
        Close(format, w, nowUs, due);
        w.startUs = nowUs;
    }
    w.level = level;
    if (w.written < kLinesPerWindow) {
        ++w.written;
        return true;
    }
    ++w.suppressed;
    ++_pending;
    return false;
}

}  // namespace tmdns
