#pragma once
// Option handling that every subcommand shares: the command line read with Boost's
// program_options (words that are not options are refused, so an unquoted "--name My Printer"
// cannot publish "My"), and the checks of values that the engine would refuse, change or drop.
// Every value is checked here, before anything opens a socket; each check throws UsageError
// with a one-line reason that names the fault.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "output.h"

namespace dovex {

// The version of the build, for example "1.0.0 (git 1a2b3c4)".
const char* Version();

// A decimal number in [0, max of T], or nothing; program_options would accept "-1" for an
// unsigned type.
template <typename T>
std::optional<T> ReadNumber(const std::string& text) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value > std::numeric_limits<T>::max())
        return std::nullopt;
    return static_cast<T>(value);
}

// ReadNumber for an option: UsageError "--OPTION needs a number from 0 to MAX, not 'TEXT'".
template <typename T>
T ParseNumber(const std::string& option, const std::string& text) {
    if (const std::optional<T> value = ReadNumber<T>(text)) return *value;
    throw UsageError("--" + option + " needs a number from 0 to " + std::to_string(std::numeric_limits<T>::max()) +
                     ", not '" + text + "'");
}

// Parses the subcommand's arguments into `vm`. False when --help was asked for (the text of
// `description` is printed); throws UsageError for bad usage: unknown options, missing required
// ones, and words that are not options.
bool ParseCommandLine(const std::vector<std::string>& args, const boost::program_options::options_description& description,
                      boost::program_options::variables_map& vm);

// The options every subcommand spells the same way: --interface NAME|INDEX, --json, --help.
void AddInterfaceOption(boost::program_options::options_description& description);
void AddJsonAndHelpOptions(boost::program_options::options_description& description, const char* jsonText);

// --seconds S of a subcommand that watches until stopped (browse, query): "run S seconds, then
// exit 0". RunSeconds reads it back: nothing when it is not given, else UsageError for a bad S.
void AddRunSecondsOption(boost::program_options::options_description& description);
std::optional<unsigned int> RunSeconds(const boost::program_options::variables_map& vm);

// A port from 1 to 65535 (an SRV record cannot carry 0).
uint16_t ParsePort(const std::string& option, const std::string& text);

// --interface: a name ("eth0") or an index ("2"; 0 for every interface). Either must name an
// interface of this machine, and one that the interface selection (MDNSDOVEX_INTERFACES, by
// default every interface but container and VM bridges) keeps, else UsageError. Whether the
// engine has a socket on it is the engine's to say (TMDNS_UnknownInterface).
uint32_t ParseInterface(const std::string& text);

// A single DNS label: at most 63 bytes (RFC 1035 section 2.3.4), never cut by the engine.
void CheckLabel(const std::string& option, const std::string& text);

// A name as text ("My\.Printer._http._tcp.local"): no empty label, none over 63 bytes, at
// most 255 bytes in all (RFC 1035 section 2.3.4), escapes as the engine reads them.
void CheckNameText(const std::string& option, const std::string& text);

// A service type as the engine's rule takes it, "_name._tcp" or "_name._udp", and for a
// browse (`oneSubtype`) at most one subtype; else UsageError naming the rule.
void CheckServiceType(const std::string& option, const std::string& type, bool oneSubtype);

// A domain the engine serves ("local").
void CheckDomain(const std::string& option, const std::string& domain);

}  // namespace dovex
