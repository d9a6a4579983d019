/*
 * Turns the words of a command line into values a subcommand can use, and reports bad usage by
 * throwing UsageError. Option values are declared as plain strings, so program_options sorts the
 * words while the Parse and Check functions convert and judge the text afterwards.
 * ParseCommandLine therefore has to succeed before the value readers are called on its map. The
 * checks of names, types and domains ask the engine's own parsers and reword their refusals, which
 * keeps the tool and the engine on the same rules.
 */
#include "arguments.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "engine/api/queryargs.h"
#include "engine/dns/dnsname.h"
#include "engine/dns/servicetype.h"
#include "platform/netif.h"

namespace dovex {

namespace po = boost::program_options;

namespace {

// True for digits alone, whatever their value: "007" and a number too big for 32 bits both count,
// "-1", "eth0" and empty text do not. ParseInterface uses it to choose between index and name.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The description as program_options formats it, without the blanks it leaves at the end of
// wrapped lines.
std::string HelpText(const po::options_description& description) {
    std::ostringstream formatted;
    formatted << description;
    std::istringstream lines(formatted.str());
    std::string text, line;
    while (std::getline(lines, line)) {
        // On an empty or all-blank line the search gives npos, and npos + 1 wraps to 0, so the
        // whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

// The longest service name label the engine's rule accepts, found by asking the rule itself,
// so that the message stays true when the rule changes.
size_t LongestServiceName() {
    // Worked out on the first call and kept, since the probing builds a string for each length.
    static const size_t longest = [] {
        size_t n = 0;
        // Tries one more letter per round and stops at the first refusal. If 15 letters pass and
        // 16 fail, n is 15 when the loop ends. The label limit bounds the loop should the rule
        // accept every length.
        while (n < tmdns::dnsname::kMaxLabelLength &&
               tmdns::IsValidServiceType("_" + std::string(n + 1, 'a') + "._tcp"))
            ++n;
        return n;
    }();
    return longest;
}

// Keeps error messages to one readable line: 40 bytes pass unchanged, 41 become the first 37 plus
// three dots, again 40.
std::string Shortened(std::string_view text) {
    return text.size() > 40 ? std::string(text.substr(0, 37)) + "..." : std::string(text);
}

// The labels of a name as text, split at the dots that no backslash escapes; a final dot
// leaves an empty last piece.
std::vector<std::string_view> LabelTexts(std::string_view text) {
    // The pieces are views into the caller's text, so that text has to outlive them. For a\.b.c
    // the escaped dot is skipped and the pieces are a\.b and c.
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;  // the escaped character (or the first digit of \DDD) is no separator
        } else if (text[i] == '.') {
            pieces.push_back(text.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    // Added without a condition, so even empty text yields one (empty) piece.
    pieces.push_back(text.substr(begin));
    return pieces;
}

}  // namespace

const char* Version() { return DOVEX_VERSION; }

// Errors of program_options are turned into UsageError, so callers have one exception type to
// handle for bad usage.
bool ParseCommandLine(const std::vector<std::string>& args, const po::options_description& description,
                      po::variables_map& vm) {
    try {
        // An option missing from the description makes run() throw, because unregistered options
        // are not allowed for.
        const po::parsed_options parsed = po::command_line_parser(args).options(description).run();
        // Without a positional description program_options drops such words silently.
        const std::vector<std::string> stray = po::collect_unrecognized(parsed.options, po::include_positional);
        if (!stray.empty())
            throw UsageError("unexpected argument '" + stray.front() +
                             "' (every value follows its option; quote values with blanks)");
        po::store(parsed, vm);
        // Help is looked for before notify, which is where missing required options throw; the
        // other way round, --help alone would fail for a subcommand with a required option.
        if (vm.count("help")) {
            std::cout << HelpText(description);
            return false;
        }
        po::notify(vm);
    } catch (const po::error& e) {
        throw UsageError(e.what());
    }
    return true;
}

void AddInterfaceOption(po::options_description& description) {
    // Kept as text because it may be a name or a number; ParseInterface decides which.
    description.add_options()("interface", po::value<std::string>()->value_name("NAME|INDEX"),
                              "interface name (eth0) or index (default 0: all)");
}

void AddJsonAndHelpOptions(po::options_description& description, const char* jsonText) {
    description.add_options()("json", jsonText)("help,h", "this text");
}

void AddRunSecondsOption(po::options_description& description) {
    // A string rather than a number, so that RunSeconds can refuse "-1" or "5x" itself.
    description.add_options()("seconds", po::value<std::string>()->value_name("S"), "run S seconds, then exit 0");
}

std::optional<unsigned int> RunSeconds(const po::variables_map& vm) {
    // An absent option stays distinct from "--seconds 0", which yields the value 0.
    if (!vm.count("seconds")) return std::nullopt;
    return ParseNumber<unsigned int>("seconds", vm["seconds"].as<std::string>());
}

// ReadNumber already refuses 65536 and above, signs and trailing characters; 0 fits the type and
// needs its own test.
uint16_t ParsePort(const std::string& option, const std::string& text) {
    const std::optional<uint16_t> value = ReadNumber<uint16_t>(text);
    if (!value || *value == 0) throw UsageError("--" + option + " needs a number from 1 to 65535, not '" + text + "'");
    return *value;
}

uint32_t ParseInterface(const std::string& text) {
    uint32_t index = 0;
    // Text made of digits is taken as an index and is not tried as a name.
    if (IsDecimal(text)) {
        const std::optional<uint32_t> number = ReadNumber<uint32_t>(text);
        // Index 0 stands for every interface and skips the lookup. A number beyond 32 bits gets
        // the same message as an index nobody has.
        if (!number || (*number != 0 && !platform::InterfaceName(*number)))
            throw UsageError("--interface: there is no interface with the index " + text);
        index = *number;
    } else if (const std::optional<uint32_t> found = platform::InterfaceIndex(text)) {
        index = *found;
    } else {
        throw UsageError("--interface needs an interface name or index; there is no interface '" + text + "'");
    }
    // One interface among those the engine uses: the selection applies first.
    const std::optional<std::string> name = index != 0 ? platform::InterfaceName(index) : std::nullopt;
    // With index 0 there is no name and the selection is not consulted. The name comes from the
    // index, so "2" and "eth0" are judged alike.
    if (name && !platform::CurrentInterfaceSelection().Selects(*name))
        throw UsageError("--interface " + text + ": " + platform::QuotedName(*name) + " is not selected (" +
                         platform::kInterfaceSelectionVariable + ": " +
                         platform::CurrentInterfaceSelection().Describe() + ")");
    return index;
}

// The length counts bytes, not characters, and the text is taken as it stands, without reading
// escapes. Empty text passes.
void CheckLabel(const std::string& option, const std::string& text) {
    if (text.size() > tmdns::dnsname::kMaxLabelLength)
        throw UsageError("--" + option + " is " + std::to_string(text.size()) + " bytes long; a DNS label holds at most " +
                         std::to_string(tmdns::dnsname::kMaxLabelLength));
}

// Checks label by label before the whole, so that the message can point to the label at fault.
void CheckNameText(const std::string& option, const std::string& text) {
    const std::string what = "--" + option + " \"" + Shortened(text) + "\"";
    // Comes before the split, since empty text would give one empty piece and be reported as
    // beginning with a dot.
    if (text.empty()) throw UsageError("--" + option + " is empty");
    const std::vector<std::string_view> labels = LabelTexts(text);
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string_view label = labels[i];
        if (label.empty()) {
            // "a.b." gives a, b and an empty last piece, which is accepted. "." fails at its first
            // piece and "a..b" at its second, which is not the last.
            if (i > 0 && i + 1 == labels.size()) break;  // "name." ends in the root
            throw UsageError(what + " has an empty label (" +
                             (i == 0 ? std::string("it begins with a dot") : std::string("two dots in a row")) + ")");
        }
        try {
            (void)tmdns::dnsname(label);  // one label: the engine's escapes, the 63-byte limit
        } catch (const std::invalid_argument& e) {
            // The engine throws the same exception type for a long label and for a bad escape, so
            // its wording tells them apart. If "too long" left that wording, long labels would be
            // reported as escape faults.
            if (std::string_view(e.what()).find("too long") != std::string_view::npos)
                throw UsageError(what + ": the label \"" + Shortened(label) + "\" is longer than " +
                                 std::to_string(tmdns::dnsname::kMaxLabelLength) + " bytes, the most a DNS label holds");
            throw UsageError(what + ": the label \"" + Shortened(label) +
                             "\" holds an invalid escape (\\. \\\\ and \\DDD are escapes)");
        }
    }
    try {
        // Every label has passed by now, so what is left to fail is the total length. With a limit
        // of 255, a label form of 254 bytes passes and 255 is refused; the throw shares the
        // message below with a refusal by the constructor.
        if (tmdns::dnsname(text).LabelForm().size() + 1 > tmdns::dnsname::kMaxWireNameLength)
            throw std::invalid_argument("too long");
    } catch (const std::invalid_argument&) {
        throw UsageError(what + " is longer than " + std::to_string(tmdns::dnsname::kMaxWireNameLength) +
                         " bytes, the most a DNS name holds");
    }
}

// First the form of the type, then, for a browse, the number of subtypes.
void CheckServiceType(const std::string& option, const std::string& type, bool oneSubtype) {
    const std::string rule = "a service type is \"_name._tcp\" or \"_name._udp\" with a name of 1 to " +
                             std::to_string(LongestServiceName()) + " letters, digits and inner hyphens";
    if (!tmdns::IsValidServiceType(type))
        throw UsageError("--" + option + " \"" + Shortened(type) + "\" is no service type: " + rule +
                         (oneSubtype ? ", optionally followed by one subtype \",_sub\""
                                     : ", optionally followed by distinct subtypes \",_sub1,_sub2\"") +
                         " of 1 to 63 characters other than a comma");
    if (!oneSubtype) return;
    uint64_t handle = 0;
    tmdns::BrowseRequest request;
    // Runs the engine's argument check without starting a browse; handle and request are scratch,
    // and the callback accepts any interface. The form was accepted above, so a refusal is put
    // down to the subtypes: "_http._tcp,_a,_b" passes the first test and stops here.
    if (tmdns::CheckBrowseArguments(&handle, 0, type.c_str(), nullptr, [](uint32_t) { return true; }, request) !=
        TMDNS_Success)
        throw UsageError("--" + option + " \"" + Shortened(type) + "\": a browse asks for one subtype at most");
}

// The engine decides which domains count, so spellings it accepts are accepted here too.
void CheckDomain(const std::string& option, const std::string& domain) {
    if (!tmdns::IsServedDomain(domain.c_str()))
        throw UsageError("--" + option + " \"" + Shortened(domain) + "\": only the domain \"local\" is served");
}

}  // namespace dovex
