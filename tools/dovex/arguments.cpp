#include "arguments.h"

#include <iostream>

#include "platform/netif.h"

namespace dovex {

namespace po = boost::program_options;

bool ParseCommandLine(const std::vector<std::string>& args, const po::options_description& description,
                      po::variables_map& vm) {
    try {
        po::store(po::command_line_parser(args).options(description).run(), vm);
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

uint32_t ParseInterface(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
        return ParseNumber<uint32_t>("interface", text);
    if (const std::optional<uint32_t> index = platform::InterfaceIndex(text)) return *index;
    throw UsageError("--interface: no interface named '" + text + "'");
}

}  // namespace dovex
