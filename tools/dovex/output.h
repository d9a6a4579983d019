#pragma once
// What dovex prints: one line per event, human-readable or (--json) one JSON object per line,
// written whole under a lock so lines of different threads never interleave. Also the exit
// statuses, the usage error and the names of the engine's statuses.
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/api/tmdns.h"
#include "engine/base/statusname.h"

namespace dovex {

using tmdns::StatusName;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a runtime failure, for example a refused start
inline constexpr int kExitUsage = 2;    // bad usage; the message is one line

// Bad usage: main prints "dovex: <what>" and exits with kExitUsage.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the status means, in a few words, for a refusal without a more precise reason.
std::string StatusMeaning(TMDNS_Status status);

// An engine handle as JSON: a string of its decimal digits, because JSON readers such as jq
// and JavaScript keep integers exactly only up to 2^53.
nlohmann::json HandleJson(uint64_t handle);

// Text received from the network, safe to print on a terminal: control bytes (below 0x20 and
// 0x7f) become \xHH, so a peer's name cannot move the cursor, clear the screen or start a line.
std::string Printable(const std::string& text);

// A domain as reported: "local" for the default (null or empty).
std::string DomainText(const char* domain);

class Output {
  public:
    explicit Output(bool json) : _json(json) {}

    bool json() const { return _json; }

    // An event on standard output: the JSON object with --json, else the text line.
    void Event(const nlohmann::json& object, const std::string& text);
    // A diagnostic on standard error ("dovex <subcommand>: ..."), also with --json: standard
    // output carries only the events.
    void Error(const std::string& subcommand, const std::string& text);

    // A call the engine refused: "dovex <subcommand>: <call>: <STATUS>: <reason>".
    void Refused(const std::string& subcommand, const std::string& call, TMDNS_Status status,
                 const std::string& reason);

    // A warning on standard error only ("dovex <subcommand>: warning: ...").
    void Warning(const std::string& subcommand, const std::string& text);

  private:
    void WriteLine(std::FILE* stream, const std::string& line);

    bool _json;
    std::mutex _lock;  // one line at a time, from the event thread and the main thread
};

}  // namespace dovex
