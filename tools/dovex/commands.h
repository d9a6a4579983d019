#pragma once
// The main thread's loop of a long-running subcommand: it waits for a stop signal, for
// command lines on standard input (read only when it is not a terminal), for wake-ups from
// the engine's event thread and for the end of a set run time, and hands each to the
// subcommand.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "signals.h"

namespace dovex {

// The words of a command line, split as a shell splits them: at blanks and tabs, except inside
// single quotes (taken literally) or double quotes (where \" and \\ stand for " and \); outside
// quotes a backslash takes the next character literally. So txt "note=hello world" is two
// words. An unterminated quote or a trailing backslash throws std::invalid_argument.
std::vector<std::string> SplitWords(const std::string& line);

class CommandLoop {
  public:
    // Reads standard input when readCommands is true and it is not a terminal.
    CommandLoop(StopSignals& signals, bool readCommands);
    ~CommandLoop();
    CommandLoop(const CommandLoop&) = delete;
    CommandLoop& operator=(const CommandLoop&) = delete;

    bool readsCommands() const { return _input >= 0; }

    // Thread-safe: makes Run call its onWake handler (soon, once per batch of wake-ups).
    void Wake();

    // Run returns End::Deadline at this time (steady clock, so a step of the wall clock
    // neither ends a run early nor stretches it).
    void SetDeadline(std::chrono::steady_clock::time_point deadline) { _deadline = deadline; }

    enum class End { Signal, Handler, Deadline };
    // Runs until a signal arrives (End::Signal, signal number in *signal), a handler returns
    // false (End::Handler) or the deadline passes (End::Deadline). onCommand gets each
    // non-empty line's words; a line that cannot be split goes to onBadLine with the reason
    // (without one, the reason is written to standard error). The end of standard input only
    // stops the reading, not the loop.
    End Run(const std::function<bool(const std::vector<std::string>&)>& onCommand,
            const std::function<bool()>& onWake, int* signal = nullptr,
            const std::function<void(const std::string&)>& onBadLine = {});

  private:
    StopSignals& _signals;
    int _input = -1;  // standard input while commands are read, else -1
    int _wake = -1;   // eventfd
    std::string _pending;  // bytes of an unfinished line
    std::optional<std::chrono::steady_clock::time_point> _deadline;
};

}  // namespace dovex
