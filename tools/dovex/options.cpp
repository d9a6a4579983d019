#include "options.h"

#include <charconv>
#include <iostream>

#include "output.h"
#include "platform/netif.h"

namespace po = boost::program_options;

namespace dovex {

namespace {

constexpr size_t kMaxLabelBytes = 63;

// A decimal number without sign, or nullopt.
std::optional<uint64_t> Decimal(const std::string& text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

const char* Version() { return DOVEX_VERSION; }

std::optional<po::variables_map> ParseCommandLine(const std::vector<std::string>& args,
                                                  const po::options_description& description) {
    po::variables_map vm;
    try {
        po::parsed_options parsed = po::command_line_parser(args).options(description).run();
        // Without a positional description program_options drops such words silently.
        const std::vector<std::string> stray = po::collect_unrecognized(parsed.options, po::include_positional);
        if (!stray.empty())
            throw UsageError("unexpected argument '" + stray.front() +
                             "' (every value follows its option; quote values with blanks)");
        po::store(parsed, vm);
        if (vm.count("help")) {
            std::cout << description;
            return std::nullopt;
        }
        po::notify(vm);
    } catch (const po::error& e) {
        throw UsageError(e.what());
    }
    return vm;
}

uint16_t ParsePort(const std::string& option, const std::string& text) {
    const std::optional<uint64_t> value = Decimal(text);
    if (!value || *value < 1 || *value > 65535)
        throw UsageError("--" + option + " needs a number from 1 to 65535, not '" + text + "'");
    return static_cast<uint16_t>(*value);
}

uint32_t ParseInterface(const std::string& option, const std::string& text) {
    if (const std::optional<uint64_t> value = Decimal(text)) {
        if (*value > UINT32_MAX) throw UsageError("--" + option + ": no interface has the index '" + text + "'");
        return static_cast<uint32_t>(*value);
    }
    if (const std::optional<uint32_t> index = platform::InterfaceIndex(text)) return *index;
    throw UsageError("--" + option + " needs an interface name or index; there is no interface '" + text + "'");
}

void CheckLabel(const std::string& option, const std::string& text) {
    if (text.size() > kMaxLabelBytes)
        throw UsageError("--" + option + " is " + std::to_string(text.size()) + " bytes long; a DNS label holds at most " +
                         std::to_string(kMaxLabelBytes));
}

}  // namespace dovex
