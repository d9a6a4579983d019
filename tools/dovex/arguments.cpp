#include "arguments.h"

#include <iostream>

#include "engine/dns/dnsname.h"
#include "platform/netif.h"

namespace dovex {

namespace po = boost::program_options;

namespace {

bool IsDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

const char* Version() { return DOVEX_VERSION; }

bool ParseCommandLine(const std::vector<std::string>& args, const po::options_description& description,
                      po::variables_map& vm) {
    try {
        const po::parsed_options parsed = po::command_line_parser(args).options(description).run();
        // Without a positional description program_options drops such words silently.
        const std::vector<std::string> stray = po::collect_unrecognized(parsed.options, po::include_positional);
        if (!stray.empty())
            throw UsageError("unexpected argument '" + stray.front() +
                             "' (every value follows its option; quote values with blanks)");
        po::store(parsed, vm);
        if (vm.count("help")) {
            std::cout << description;
            return false;
        }
        po::notify(vm);
    } catch (const po::error& e) {
        throw UsageError(e.what());
    }
    return true;
}

uint16_t ParsePort(const std::string& option, const std::string& text) {
    // Digits only and at most five of them, so the conversion below cannot overflow.
    const uint32_t value = IsDecimal(text) && text.size() <= 5 ? static_cast<uint32_t>(std::stoul(text)) : 0;
    if (value < 1 || value > 65535)
        throw UsageError("--" + option + " needs a number from 1 to 65535, not '" + text + "'");
    return static_cast<uint16_t>(value);
}

uint32_t ParseInterface(const std::string& text) {
    uint32_t index = 0;
    if (IsDecimal(text)) {
        try {
            index = ParseNumber<uint32_t>("interface", text);
        } catch (const UsageError&) {
            throw UsageError("--interface: no interface has the index '" + text + "'");
        }
    } else if (const std::optional<uint32_t> found = platform::InterfaceIndex(text)) {
        index = *found;
    } else {
        throw UsageError("--interface needs an interface name or index; there is no interface '" + text + "'");
    }
    // One interface among those the engine uses: the selection applies first.
    const std::optional<std::string> name = index != 0 ? platform::InterfaceName(index) : std::nullopt;
    if (name && !platform::CurrentInterfaceSelection().Selects(*name))
        throw UsageError("--interface " + text + ": " + platform::QuotedName(*name) + " is not selected (" +
                         platform::kInterfaceSelectionVariable + ": " +
                         platform::CurrentInterfaceSelection().Describe() + ")");
    return index;
}

void CheckLabel(const std::string& option, const std::string& text) {
    if (text.size() > tmdns::dnsname::kMaxLabelLength)
        throw UsageError("--" + option + " is " + std::to_string(text.size()) + " bytes long; a DNS label holds at most " +
                         std::to_string(tmdns::dnsname::kMaxLabelLength));
}

}  // namespace dovex
