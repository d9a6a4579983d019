// The checks of option values (each mistake a usage error whose message names it), the end of
// a run set by a deadline, and the readers of record data received from the network.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "rdata.h"
#include "signals.h"

namespace dovex {
namespace {

// The message of the UsageError that `check` throws, or "" when it throws none.
template <typename F>
std::string Refusal(F check) {
    try {
        check();
    } catch (const UsageError& e) {
        return e.what();
    }
    return "";
}

TEST(CheckNameText, NamesTheFaultOfABadName) {
    const std::string label60(60, 'y');
    const struct {
        std::string name;
        std::string fault;  // "" when accepted
    } cases[] = {
        {"myhost.local", ""},
        {"My\\.Printer._http._tcp.local", ""},  // an escaped dot inside a label
        {"a\\\\b.local", ""},                   // an escaped backslash
        {"My\\032Printer.local", ""},           // \DDD
        {"myhost.local.", ""},                  // the root at the end
        {std::string(63, 'x') + ".local", ""},
        {"", "is empty"},
        {"a..b.local", "has an empty label (two dots in a row)"},
        {".local", "has an empty label (it begins with a dot)"},
        {"a.local..", "two dots in a row"},
        {std::string(64, 'x') + ".local", "is longer than 63 bytes, the most a DNS label holds"},
        {label60 + "." + label60 + "." + label60 + "." + label60 + "." + label60 + ".local",
         "is longer than 255 bytes, the most a DNS name holds"},
        {"a\\q.local", "holds an invalid escape"},
        {"a\\999.local", "holds an invalid escape"},
        {"trailing\\", "holds an invalid escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refusal = Refusal([&] { CheckNameText("name", c.name); });
        if (c.fault.empty()) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_NE(refusal.find(c.fault), std::string::npos) << refusal;
        }
    }
}

TEST(ParseInterface, AnIndexMustNameAnInterfaceAsANameMust) {
    EXPECT_EQ(ParseInterface("0"), 0u);  // every interface
    EXPECT_EQ(ParseInterface("lo"), ParseInterface("1")) << "every network namespace has lo at index 1";
    // A regression: an index that names no interface went on to the engine (exit 1), while a
    // name that names none was a usage error.
    EXPECT_NE(Refusal([] { ParseInterface("4000000000"); }).find("there is no interface with the index 4000000000"),
              std::string::npos);
    EXPECT_NE(Refusal([] { ParseInterface("99999999999"); }).find("there is no interface with the index"),
              std::string::npos);
    EXPECT_NE(Refusal([] { ParseInterface("nosuch0"); }).find("there is no interface 'nosuch0'"), std::string::npos);
}

TEST(CheckServiceType, AppliesTheEnginesRuleAndTheBrowsesOneSubtype) {
    EXPECT_EQ(Refusal([] { CheckServiceType("type", "_http._tcp", true); }), "");
    EXPECT_EQ(Refusal([] { CheckServiceType("type", "_http._tcp,_printer", true); }), "");
    EXPECT_EQ(Refusal([] { CheckServiceType("type", "_http._tcp,_a,_b", false); }), "");
    EXPECT_NE(Refusal([] { CheckServiceType("type", "_http._tcp,_a,_b", true); }).find("one subtype at most"),
              std::string::npos);
    const std::string refusal = Refusal([] { CheckServiceType("type", "_http", false); });
    EXPECT_NE(refusal.find("--type \"_http\" is no service type: a service type is \"_name._tcp\""), std::string::npos)
        << refusal;
    EXPECT_NE(Refusal([] { CheckDomain("domain", "local."); }).find("only the domain \"local\" is served"),
              std::string::npos);
    EXPECT_EQ(Refusal([] { CheckDomain("domain", "local"); }), "");
}

TEST(ParsePort, TakesOneTo65535) {
    EXPECT_EQ(ParsePort("port", "1"), 1);
    EXPECT_EQ(ParsePort("port", "65535"), 65535);
    for (const std::string text : {"0", "65536", "70000", "-1", "", "8o"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(Refusal([&] { ParsePort("port", text); }).find("--port needs a number from 1 to 65535"),
                  std::string::npos);
    }
    EXPECT_NE(Refusal([] { ParseNumber<uint16_t>("port", "70000"); }).find("from 0 to 65535, not '70000'"),
              std::string::npos);
}

// A regression: program_options leaves blanks at the end of the lines it wraps.
TEST(ParseCommandLine, HelpLinesEndWithoutBlanks) {
    boost::program_options::options_description d("Usage: test\nOptions");
    d.add_options()("long", "a description long enough to be wrapped onto a second line by the formatter of "
                            "program_options, which pads what it wraps");
    AddInterfaceOption(d);
    AddJsonAndHelpOptions(d, "one JSON object per line");
    boost::program_options::variables_map vm;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ParseCommandLine({"--help"}, d, vm));
    const std::string text = testing::internal::GetCapturedStdout();
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "'" << line << "'";
    }
    EXPECT_GT(count, 5) << text;
    EXPECT_NE(text.find("--interface NAME|INDEX"), std::string::npos) << text;
}

TEST(CommandLoop, EndsAtItsDeadline) {
    StopSignals signals;
    CommandLoop loop(signals, false);
    const auto start = std::chrono::steady_clock::now();
    loop.SetDeadline(start + std::chrono::milliseconds(50));
    int wakes = 0;
    loop.Wake();
    const CommandLoop::End end = loop.Run([](const std::vector<std::string>&) { return true; },
                                          [&] {
                                              ++wakes;
                                              return true;
                                          });
    EXPECT_EQ(end, CommandLoop::End::Deadline);
    EXPECT_EQ(wakes, 1) << "a wake-up before the deadline is handled";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // A deadline that has passed ends the next run at once.
    EXPECT_EQ(loop.Run([](const std::vector<std::string>&) { return true; }, [] { return true; }),
              CommandLoop::End::Deadline);
}

TEST(Rdata, ReadsWhatDecodesAndNothingElse) {
    // TXT: items by their length bytes; a length past the end decodes to nothing.
    EXPECT_EQ(ReadTxt({3, 'a', '=', '1', 4, 'f', 'l', 'a', 'g'}), (std::vector<std::string>{"a=1", "flag"}));
    EXPECT_EQ(ReadTxt({0}), (std::vector<std::string>{""}));
    EXPECT_EQ(ReadTxt({5, 'a', 'b'}), std::nullopt);
    // SRV: priority, weight, port, target.
    const Rdata srv = {0, 1, 0, 2, 0x1f, 0x90,  // priority 1, weight 2, port 8080
                       4, 'h', 'o', 's', 't', 5, 'l', 'o', 'c', 'a', 'l', 0};
    EXPECT_EQ(ReadSrv(srv), (SrvData{1, 2, 8080, "host.local"}));
    EXPECT_EQ(ReadSrv({0, 1, 0, 2, 0x1f, 0x90}), std::nullopt);
    EXPECT_EQ(ReadSrv({0, 1, 0, 2, 0x1f, 0x90, 9, 'x'}), std::nullopt);  // a label past the end
    // Names: dots inside a label are escaped; a compression pointer in record data leads
    // nowhere and decodes to nothing.
    EXPECT_EQ(ReadNameText({3, 'a', '.', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0}), "a\\.b.local");
    EXPECT_EQ(ReadLabels({3, 'a', '.', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0}),
              (std::vector<std::string>{"a.b", "local"}));
    EXPECT_EQ(ReadLabels({0xc0, 0x0c}), std::nullopt);
    // Addresses by their size.
    EXPECT_EQ(ReadAddress(1, {198, 18, 0, 1}), "198.18.0.1");
    EXPECT_EQ(ReadAddress(1, {198, 18, 0}), std::nullopt);
    EXPECT_EQ(ReadAddress(28, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "fe80::1");
    EXPECT_EQ(ReadAddress(33, {198, 18, 0, 1}), std::nullopt);
}

}  // namespace
}  // namespace dovex
