// dovex: the engine and the library from the command line, one subcommand per layer.
// Exit status 0 on success, 1 for a runtime failure, 2 for bad usage (with a one-line reason).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "output.h"
#include "subcommands.h"

namespace {

struct Subcommand {
    const char* name;
    const char* summary;
    int (*run)(const dovex::Arguments&);
};

constexpr Subcommand kSubcommands[] = {
    {"advertise", "publish a service instance until stopped", &dovex::RunAdvertise},
    {"browse", "find the instances of a service type until stopped", &dovex::RunBrowse},
    {"query", "ask for one record by name and type until stopped", &dovex::RunQuery},
    {"devices", "the library's device table (loads libMDNSDovex_Api.so)", &dovex::RunDevices},
};

void PrintUsage(std::FILE* stream) {
    std::fprintf(stream, "Usage: dovex SUBCOMMAND [OPTIONS]   (dovex SUBCOMMAND --help for its options)\n");
    for (const Subcommand& s : kSubcommands) std::fprintf(stream, "  %-10s %s\n", s.name, s.summary);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "dovex: no subcommand given (try dovex --help)\n");
        return dovex::kExitUsage;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return dovex::kExitOk;
    }
    for (const Subcommand& s : kSubcommands) {
        if (name != s.name) continue;
        try {
            return s.run(dovex::Arguments(argv + 2, argv + argc));
        } catch (const dovex::UsageError& e) {
            std::fprintf(stderr, "dovex %s: %s (see dovex %s --help)\n", s.name, e.what(), s.name);
            return dovex::kExitUsage;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dovex %s: %s\n", s.name, e.what());
            return dovex::kExitFailure;
        }
    }
    std::fprintf(stderr, "dovex: unknown subcommand '%s' (try dovex --help)\n", name.c_str());
    return dovex::kExitUsage;
}
