#pragma once
// Option values shared by the subcommands: decimal numbers within a type's range and
// interfaces given by name or index.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "output.h"

namespace dovex {

// A decimal number in [0, max of T]; program_options would accept "-1" for an unsigned type.
template <typename T>
T ParseNumber(const std::string& option, const std::string& text) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value > std::numeric_limits<T>::max())
        throw UsageError("--" + option + " needs a number from 0 to " +
                         std::to_string(std::numeric_limits<T>::max()) + ", not '" + text + "'");
    return static_cast<T>(value);
}

// Parses the subcommand's arguments into `vm`. False when --help was asked for (the text of
// `description` is printed); throws UsageError for bad usage.
bool ParseCommandLine(const std::vector<std::string>& args, const boost::program_options::options_description& description,
                      boost::program_options::variables_map& vm);

// --interface: an index ("2"; 0 for every interface) or an interface name ("eth0").
// Throws UsageError for a name that no interface has.
uint32_t ParseInterface(const std::string& text);

}  // namespace dovex
