#pragma once
// The main thread's loop of a long-running subcommand: it waits for a stop signal, for
// command lines on standard input (read only when it is not a terminal) and for wake-ups
// from the engine's event thread, and hands each to the subcommand.
#include <functional>
#include <string>
#include <vector>

#include "signals.h"

namespace dovex {

// The words of a command line, split at blanks and tabs.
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

    enum class End { Signal, Handler };
    // Runs until a signal arrives (End::Signal, signal number in *signal) or a handler
    // returns false (End::Handler). onCommand gets each non-empty line's words; the end of
    // standard input only stops the reading, not the loop.
    End Run(const std::function<bool(const std::vector<std::string>&)>& onCommand,
            const std::function<bool()>& onWake, int* signal = nullptr);

  private:
    StopSignals& _signals;
    int _input = -1;  // standard input while commands are read, else -1
    int _wake = -1;   // eventfd
    std::string _pending;  // bytes of an unfinished line
};

}  // namespace dovex
