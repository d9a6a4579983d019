#include "platform/debug_output.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/environment.h"

namespace platform {

namespace {

struct Sink {
    std::mutex mutex;  // guards captures and every capture's texts
    std::vector<DebugOutputCapture*> captures;
    bool toStderr = false;
};

// Never destroyed: texts may still be sent from static destructors at process exit.
Sink& TheSink() {
    static Sink* sink = [] {
        auto* s = new Sink;
        const auto value = GetEnvironmentVariable("TMDNS_DEBUG_OUTPUT");
        s->toStderr = value && *value == "1";
        return s;
    }();
    return *sink;
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) return;  // stderr closed or broken: the text is lost, as with no debugger
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void OutputDebugString(std::string_view text) {
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    if (sink.toStderr) WriteAll(STDERR_FILENO, text);
    for (DebugOutputCapture* capture : sink.captures) capture->Append(text);
}

DebugOutputCapture::DebugOutputCapture() {
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.captures.push_back(this);
}

DebugOutputCapture::~DebugOutputCapture() {
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.captures.erase(std::remove(sink.captures.begin(), sink.captures.end(), this), sink.captures.end());
}

std::vector<std::string> DebugOutputCapture::Texts() const {
    std::lock_guard<std::mutex> lock(TheSink().mutex);
    return texts_;
}

void DebugOutputCapture::Clear() {
    std::lock_guard<std::mutex> lock(TheSink().mutex);
    texts_.clear();
}

void DebugOutputCapture::Append(std::string_view text) {
    try {
        texts_.emplace_back(text);
    } catch (const std::bad_alloc&) {
        // A capture that cannot grow loses the text; the sender must not fail.
    }
}

}  // namespace platform
