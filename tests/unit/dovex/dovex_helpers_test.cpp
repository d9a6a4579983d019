// Command words split as a shell splits them, and TXT data built by RFC 6763 section 6.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "txtdata.h"

namespace dovex {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, SplitsLikeAShell) {
    const std::vector<std::pair<std::string, Words>> cases = {
        {"txt a=1 b=2", {"txt", "a=1", "b=2"}},
        {"  txt\t a=1 \r", {"txt", "a=1"}},
        {"txt \"note=hello world\"", {"txt", "note=hello world"}},  // one item, blank kept
        {"txt 'note=hello world'", {"txt", "note=hello world"}},
        {"txt note=\"hello world\"x", {"txt", "note=hello worldx"}},  // quotes inside a word
        {"txt \"a \\\"b\\\" \\\\\"", {"txt", "a \"b\" \\"}},        // \" and \\ in double quotes
        {"txt 'a\\b'", {"txt", "a\\b"}},                            // single quotes are literal
        {"txt a\\ b", {"txt", "a b"}},                              // an escaped blank
        {"txt \"\" ''", {"txt", "", ""}},                           // empty quoted words count
        {"", {}},
    };
    for (const auto& [line, words] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(SplitWords(line), words);
    }
}

TEST(SplitWords, RefusesAnUnfinishedLine) {
    for (const std::string line : {"txt \"open", "txt 'open", "txt end\\"}) {
        SCOPED_TRACE(line);
        EXPECT_THROW(SplitWords(line), std::invalid_argument);
    }
}

TEST(BuildTxtData, WritesEachItemWithItsLengthByte) {
    EXPECT_EQ(BuildTxtData({"path=/x", "flag", "empty=", "printer-type=laser", "k=a=b"}),
              std::string("\x07" "path=/x" "\x04" "flag" "\x06" "empty=" "\x12" "printer-type=laser" "\x05" "k=a=b"));
    EXPECT_EQ(BuildTxtData({}), "");
    const std::string longest = "k=" + std::string(253, 'v');
    EXPECT_EQ(BuildTxtData({longest}), std::string(1, '\xff') + longest);
}

TEST(BuildTxtData, RefusesWhatRfc6763Forbids) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"=value", "empty key"},
        {"", "empty key"},
        {"k\x01=1", "printable ASCII"},
        {"k\xc3\xa9=1", "printable ASCII"},  // a non-ASCII key character
        {"k=" + std::string(254, 'v'), "longer than 255 bytes"},
    };
    for (const auto& [item, reason] : cases) {
        SCOPED_TRACE(item);
        try {
            BuildTxtData({item});
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

TEST(CheckTxtSize, RefusesDataTooLargeForADatagram) {
    // _x._tcp.local: 1400 - 12 (header) - 10 (type, class, TTL, length) - 78 (name) = 1300 - 1.
    EXPECT_NO_THROW(CheckTxtSize(std::string(1299, 'x'), "_x._tcp"));
    EXPECT_THROW(CheckTxtSize(std::string(1300, 'x'), "_x._tcp"), UsageError);
    EXPECT_NO_THROW(CheckTxtSize(std::string(5000, 'x'), "no type")) << "the engine refuses the type itself";
}

TEST(Output, HandlesAreJsonStringsAndTheDefaultDomainIsLocal) {
    EXPECT_EQ(HandleJson(18446744073709551615ULL).dump(), "\"18446744073709551615\"");
    EXPECT_EQ(DomainText(nullptr), "local");
    EXPECT_EQ(DomainText(""), "local");
    EXPECT_EQ(DomainText("local"), "local");
}

// A peer's name is printed on the user's terminal: escape sequences and line breaks in it must
// arrive as visible text, never as control bytes.
TEST(Output, TextFromTheNetworkIsPrintedWithoutControlBytes) {
    const struct {
        std::string received;
        std::string printed;
    } cases[] = {
        {"My Printer", "My Printer"},
        {"evil\x1b[2J", "evil\\x1b[2J"},            // clear screen
        {"a\nadded: instance \"x\"", "a\\x0aadded: instance \"x\""},  // a forged second line
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},            // UTF-8 stays as it is
    };
    for (const auto& c : cases) EXPECT_EQ(Printable(c.received), c.printed) << c.printed;
}

}  // namespace
}  // namespace dovex
