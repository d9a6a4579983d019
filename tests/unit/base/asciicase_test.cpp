#include "engine/base/asciicase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tmdns {
namespace {

// Only A-Z fold; the neighbours of the letter ranges and bytes above 127 stay as they are.
TEST(AsciiCase, EqualityAndOrderTable) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
        bool less;  // a before b when both are folded
    };
    const std::vector<Case> cases = {
        {"Printer", "pRINTER", true, false},
        {"_zel-qa._TCP", "_zel-qa._tcp", true, false},
        {"@", "`", false, true},           // 0x40 and 0x60: below 'A' and below 'a', not letters
        {"[", "{", false, true},           // 0x5B and 0x7B: behind 'Z' and behind 'z'
        {"Z", "[", false, false},          // 'Z' folds to 'z', which sorts after '['
        {"\xC4", "\xE4", false, true},     // Latin-1 letters are not folded
        {"abc", "ABCD", false, true},      // a prefix sorts first
        {"", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal);
        EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal);
        EXPECT_EQ(LessIgnoringAsciiCase(c.a, c.b), c.less);
        if (c.equal) {
            EXPECT_FALSE(LessIgnoringAsciiCase(c.b, c.a));
        }
    }
}

}  // namespace
}  // namespace tmdns
