// dovex: the engine and the library from the command line, one subcommand per layer.
// Exit status 0 on success, 1 for a runtime failure, 2 for bad usage (with a one-line reason).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "arguments.h"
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
    {"browse", "find the instances of a service type, or of every type, and resolve them", &dovex::RunBrowse},
    {"query", "ask for one record by name and type until stopped or for some seconds", &dovex::RunQuery},
    {"devices", "the library's device table (loads libMDNSDovex_Api.so)", &dovex::RunDevices},
};

void PrintUsage(std::FILE* stream) {
    std::fprintf(stream,
                 "Usage: dovex SUBCOMMAND [OPTIONS]   (dovex help SUBCOMMAND or dovex SUBCOMMAND --help for its "
                 "options)\n"
                 "       dovex --version   (or -V, or version)\n");
    for (const Subcommand& s : kSubcommands) std::fprintf(stream, "  %-10s %s\n", s.name, s.summary);
}

const Subcommand* Find(const std::string& name) {
    for (const Subcommand& s : kSubcommands) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// Runs a subcommand; bad usage and failures that escape it become their exit statuses.
int Run(const Subcommand& s, const dovex::Arguments& args) {
    try {
        return s.run(args);
    } catch (const dovex::UsageError& e) {
        std::fprintf(stderr, "dovex %s: %s (see dovex help %s)\n", s.name, e.what(), s.name);
        return dovex::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dovex %s: %s\n", s.name, e.what());
        return dovex::kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "dovex: no subcommand given (try dovex --help)\n");
        return dovex::kExitUsage;
    }
    std::string name = argv[1];
    if (name == "--version" || name == "-V" || (name == "version" && argc == 2)) {
        std::printf("dovex %s\n", dovex::Version());
        return dovex::kExitOk;
    }
    if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
        PrintUsage(stdout);
        return dovex::kExitOk;
    }
    if (name == "help") {
        const Subcommand* s = Find(argv[2]);
        if (s == nullptr || argc > 3) {
            std::fprintf(stderr, "dovex help: %s (try dovex --help)\n",
                         s == nullptr ? ("unknown subcommand '" + std::string(argv[2]) + "'").c_str()
                                      : "takes one subcommand name");
            return dovex::kExitUsage;
        }
        return Run(*s, {"--help"});
    }
    if (const Subcommand* s = Find(name)) return Run(*s, dovex::Arguments(argv + 2, argv + argc));
    std::fprintf(stderr, "dovex: unknown subcommand '%s' (try dovex --help)\n", name.c_str());
    return dovex::kExitUsage;
}
