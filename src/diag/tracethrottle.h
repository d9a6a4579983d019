#pragma once
// Summarising repeated trace lines: of each kind of line (its format text) the first few of a
// one-second window are written; the rest are only counted, and the count is written as one
// line when the window is over. A flood of malformed datagrams thus writes a few lines and a
// count per second instead of three lines per datagram.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tmdns {

class TraceThrottle {
public:
    // Lines of one kind written per window.
    static constexpr uint32_t kLinesPerWindow = 5;
    static constexpr int64_t kWindowUs = 1'000'000;
    // Kinds followed at once; the formats of the code are far fewer. Beyond it a new kind is
    // written unthrottled rather than grow the table.
    static constexpr size_t kMaxKinds = 512;

    // A window of one kind that ended with lines left out.
    struct Summary {
        const char* format;
        uint8_t level;
        uint32_t suppressed;
        int64_t windowUs;  // how long the window ran
    };

    // One line of this kind (a format text of static storage) at `nowUs`: true when it is to
    // be written. Windows of any kind that are over by now add their summaries to `due`.
    bool Admit(const char* format, uint8_t level, int64_t nowUs, std::vector<Summary>& due);

    // The summaries of the windows over by `nowUs`, or of every window with lines left out
    // when `all` is set.
    void Flush(int64_t nowUs, bool all, std::vector<Summary>& due);

    // Lines left out in windows that are not summarised yet.
    bool HasPending() const noexcept { return _pending > 0; }

private:
    struct Window {
        uint8_t level = 0;
        int64_t startUs = 0;
        uint32_t written = 0;
        uint32_t suppressed = 0;
    };
    static bool Over(const Window& w, int64_t nowUs) { return nowUs < w.startUs || nowUs - w.startUs >= kWindowUs; }
    void Close(const char* format, Window& w, int64_t nowUs, std::vector<Summary>& due);

    std::unordered_map<const char*, Window> _windows;  // by format text
    uint64_t _pending = 0;  // lines left out and not yet summarised, over all windows
};

}  // namespace tmdns
