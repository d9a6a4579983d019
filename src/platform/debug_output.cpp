#include "platform/debug_output.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/environment.h"
#include "platform/process_object.h"

namespace platform {

namespace {

struct Sink {
    Sink() {
        const auto value = GetEnvironmentVariable("TMDNS_DEBUG_OUTPUT");
        toStderr = value && *value == "1";
    }
    std::mutex mutex;  // guards captures and every capture's texts
    std::vector<DebugOutputCapture*> captures;
    bool toStderr = false;
};

// Null once the module's static objects are destroyed: texts sent later are dropped.
Sink* TheSink() { return ProcessObject<Sink>::Get(); }

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) return;  // stderr closed or broken: the text is lost, as with no debugger
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void OutputDebugString(std::string_view text) {
    Sink* sink = TheSink();
    if (sink == nullptr) return;
    std::lock_guard<std::mutex> lock(sink->mutex);
    if (sink->toStderr) WriteAll(STDERR_FILENO, text);
    for (DebugOutputCapture* capture : sink->captures) capture->Append(text);
}

DebugOutputCapture::DebugOutputCapture() {
    Sink* sink = TheSink();
    if (sink == nullptr) return;
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->captures.push_back(this);
}

DebugOutputCapture::~DebugOutputCapture() {
    Sink* sink = TheSink();
    if (sink == nullptr) return;
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->captures.erase(std::remove(sink->captures.begin(), sink->captures.end(), this), sink->captures.end());
}

std::vector<std::string> DebugOutputCapture::Texts() const {
    Sink* sink = TheSink();
    if (sink == nullptr) return _texts;
    std::lock_guard<std::mutex> lock(sink->mutex);
    return _texts;
}

void DebugOutputCapture::Clear() {
    Sink* sink = TheSink();
    if (sink == nullptr) {
        _texts.clear();
        return;
    }
    std::lock_guard<std::mutex> lock(sink->mutex);
    _texts.clear();
}

void DebugOutputCapture::Append(std::string_view text) {
    try {
        _texts.emplace_back(text);
    } catch (const std::bad_alloc&) {
        // A capture that cannot grow loses the text; the sender must not fail.
    }
}

}  // namespace platform
