// Host name, pretty host name and machine id from files in a temporary directory.
#include "platform/host_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "temp_dir.h"

namespace {

using platform_test::TempDir;

// One row of the machine id table. content is the raw text of the file, and guid is the expected
// result, where nullopt means the text must be refused.
struct IdCase {
    const char* what;
    std::string content;
    std::optional<std::string> guid;
};

// The fixture adds nothing of its own; it ties the table below to the test through GetParam().
class MachineIdTest : public ::testing::TestWithParam<IdCase> {};

// Both sides compare as optionals, so a refused text and an accepted one go through the same
// check. The row's label is streamed in because the generated test names hold just the row's
// position.
TEST_P(MachineIdTest, Formats) {
    EXPECT_EQ(platform::FormatMachineId(GetParam().content), GetParam().guid) << GetParam().what;
}

// Accepted text is exactly 32 hex digits with at most one newline after them, cut into groups of
// 8, 4, 4, 4 and 12. In the NUL row the length 33 is passed explicitly, since a plain C string
// would end at the NUL: 16 digits, the NUL, 15 digits and the newline. That leaves 32 characters
// before the newline, so counting them is not enough to refuse it. The literal is split after \0
// because \012 would otherwise be read as one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Table, MachineIdTest,
    ::testing::Values(
        IdCase{"as systemd writes it", "0123456789abcdef0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
        IdCase{"no newline", "a1b2c3d4e5f60718293a4b5c6d7e8f90", "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"},
        IdCase{"upper case is lowered", "A1B2C3D4E5F60718293A4B5C6D7E8F90\n", "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"},
        IdCase{"31 digits", "0123456789abcdef0123456789abcde\n", std::nullopt},
        IdCase{"33 digits", "0123456789abcdef0123456789abcdef0\n", std::nullopt},
        IdCase{"not hex", "0123456789abcdef0123456789abcdeg\n", std::nullopt},
        IdCase{"already dashed", "01234567-89ab-cdef-0123-456789abcdef\n", std::nullopt},
        IdCase{"first boot placeholder", "uninitialized\n", std::nullopt},
        IdCase{"all zero", "00000000000000000000000000000000\n", std::nullopt},
        IdCase{"empty file", "", std::nullopt},
        IdCase{"leading blank", " 0123456789abcdef0123456789abcdef\n", std::nullopt},
        IdCase{"two newlines", "0123456789abcdef0123456789abcdef\n\n", std::nullopt},
        IdCase{"NUL inside", std::string("0123456789abcdef\0" "123456789abcdef\n", 33), std::nullopt}));

// The order of the list is the priority. The same two paths are queried again after each rewrite,
// so every step builds on the files left by the one before.
TEST(MachineGuid, FirstValidFileWins) {
    TempDir dir;
    const auto etc = dir.path() / "etc-machine-id";
    const auto dbus = dir.path() / "dbus-machine-id";
    dir.Write("dbus-machine-id", "ffffffffffffffffffffffffffffffff\n");
    // /etc/machine-id missing: the D-Bus copy is used.
    EXPECT_EQ(platform::MachineGuid({etc, dbus}), "ffffffff-ffff-ffff-ffff-ffffffffffff");
    // present but not yet initialized: still the D-Bus copy.
    dir.Write("etc-machine-id", "uninitialized\n");
    EXPECT_EQ(platform::MachineGuid({etc, dbus}), "ffffffff-ffff-ffff-ffff-ffffffffffff");
    // Both files are valid now, so the result shows that the first path wins, and that its upper
    // case digits are lowered on this route too.
    dir.Write("etc-machine-id", "0123456789ABCDEF0123456789ABCDEF\n");
    EXPECT_EQ(platform::MachineGuid({etc, dbus}), "01234567-89ab-cdef-0123-456789abcdef");
    // A long file is not read beyond what an id can be.
    dir.Write("etc-machine-id", std::string(100000, 'a'));
    // With the second file spoilt as well, no candidate is left. The 100000 characters in the
    // first are all hex digits, so it is the length that must rule them out.
    dir.Write("dbus-machine-id", "garbage");
    EXPECT_EQ(platform::MachineGuid({etc, dbus}), "");
    // An empty list gives the same empty string as a list of unusable files; a caller cannot tell
    // the two apart.
    EXPECT_EQ(platform::MachineGuid({}), "");
}

struct EnvCase {
    const char* what;
    std::string content;
    // nullopt means no usable assignment, which differs from an assignment of nothing:
    // PRETTY_HOSTNAME= with no text after it yields an empty string.
    std::optional<std::string> value;
};

class PrettyHostnameTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(PrettyHostnameTest, Parses) {
    EXPECT_EQ(platform::EnvFileValue(GetParam().content, "PRETTY_HOSTNAME"), GetParam().value) << GetParam().what;
}

// Inside double quotes a backslash disappears before a quote, a backslash, $ or a backtick, but
// stays before n. Single quotes keep it everywhere. An unterminated quote voids the whole result,
// even when an earlier line had already given a good value.
INSTANTIATE_TEST_SUITE_P(
    Table, PrettyHostnameTest,
    ::testing::Values(
        EnvCase{"double quotes", "PRETTY_HOSTNAME=\"Lennart's Laptop\"\n", "Lennart's Laptop"},
        EnvCase{"single quotes keep everything", "PRETTY_HOSTNAME='Bob \"the\" Box \\n'\n", "Bob \"the\" Box \\n"},
        EnvCase{"unquoted with escaped blank", "PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        EnvCase{"escapes inside double quotes", "PRETTY_HOSTNAME=\"a \\\"q\\\" \\\\ \\$x \\`y\\` \\n\"", "a \"q\" \\ $x `y` \\n"},
        EnvCase{"unquoted blanks trimmed at both ends", "PRETTY_HOSTNAME=   spaced  value   \n", "spaced  value"},
        EnvCase{"quoted blanks kept", "PRETTY_HOSTNAME=\"  kept  \"  \n", "  kept  "},
        EnvCase{"mixed quoting concatenates", "PRETTY_HOSTNAME=a\"b c\"'d'\n", "ab cd"},
        EnvCase{"blanks around the equals sign", "  PRETTY_HOSTNAME = \"x\"\n", "x"},
        EnvCase{"comment lines skipped", "# PRETTY_HOSTNAME=no\n; PRETTY_HOSTNAME=no\nPRETTY_HOSTNAME=yes\n", "yes"},
        EnvCase{"other keys only", "CHASSIS=laptop\nDEPLOYMENT=production\n", std::nullopt},
        EnvCase{"a longer key is another key", "PRETTY_HOSTNAME_X=no\n", std::nullopt},
        EnvCase{"last assignment wins", "PRETTY_HOSTNAME=first\nICON_NAME=computer\nPRETTY_HOSTNAME=second\n", "second"},
        EnvCase{"line continuation", "PRETTY_HOSTNAME=\"two\\\nparts\"\nX=1\n", "twoparts"},
        EnvCase{"newline inside quotes", "PRETTY_HOSTNAME=\"line1\nline2\"\nX=1\n", "line1\nline2"},
        EnvCase{"empty value", "PRETTY_HOSTNAME=\n", ""},
        EnvCase{"CRLF line ends", "PRETTY_HOSTNAME=win\r\nX=1\r\n", "win"},
        EnvCase{"UTF-8 passes through", "PRETTY_HOSTNAME=\"J\xc3\xbcrgens Rechner\"\n", "J\xc3\xbcrgens Rechner"},
        EnvCase{"no newline at the end", "PRETTY_HOSTNAME='end'", "end"},
        EnvCase{"unterminated double quote", "PRETTY_HOSTNAME=\"open\n", std::nullopt},
        EnvCase{"unterminated single quote after a good value", "PRETTY_HOSTNAME=ok\nPRETTY_HOSTNAME='open\n", std::nullopt},
        EnvCase{"line without equals sign is skipped", "PRETTY_HOSTNAME\nPRETTY_HOSTNAME=after\n", "after"},
        EnvCase{"empty file", "", std::nullopt}));

// Here the optional of EnvFileValue is flattened: a missing file and an unparsable one both come
// out as an empty string.
TEST(ComputerDescription, ReadsFileAndIsEmptyWhenAbsent) {
    TempDir dir;
    EXPECT_EQ(platform::ComputerDescription(dir.path() / "machine-info"), "");
    const auto p = dir.Write("machine-info", "PRETTY_HOSTNAME=\"Front Desk PC\"\nICON_NAME=computer-desktop\n");
    EXPECT_EQ(platform::ComputerDescription(p), "Front Desk PC");
    // The rewrite uses the same file name, so p still points at it.
    dir.Write("machine-info", "PRETTY_HOSTNAME=\"broken\n");
    EXPECT_EQ(platform::ComputerDescription(p), "");
}

// The part before the first dot is kept, so a name that starts with a dot leaves nothing.
TEST(HostName, CutAtFirstDot) {
    EXPECT_EQ(platform::ShortHostName("build7.example.org"), "build7");
    EXPECT_EQ(platform::ShortHostName("build7"), "build7");
    EXPECT_EQ(platform::ShortHostName(".example.org"), "");
    EXPECT_EQ(platform::ShortHostName(""), "");
    // This asks the machine that runs the test, so just the shape of the answer can be checked:
    // present, not empty and without a dot.
    const auto name = platform::HostName();
    // ASSERT stops the test here, because the next lines dereference the optional.
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    EXPECT_EQ(name->find('.'), std::string::npos);
}

}  // namespace
