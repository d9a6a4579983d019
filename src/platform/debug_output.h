#pragma once
// Debugger output: a sink for diagnostic texts that is silent unless somebody listens.
// TMDNS_DEBUG_OUTPUT=1 in the environment copies every text to stderr; tests install a
// DebugOutputCapture. Thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Sends one text as it is (no newline is added).
void OutputDebugString(std::string_view text);

// Collects every text sent while it exists, one entry per OutputDebugString call.
// Captures may be nested; each sees all texts sent during its life.
class DebugOutputCapture {
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    std::vector<std::string> Texts() const;
    void Clear();

private:
    friend void OutputDebugString(std::string_view text);
    void Append(std::string_view text);
    std::vector<std::string> _texts;  // guarded by the sink's mutex
};

}  // namespace platform
