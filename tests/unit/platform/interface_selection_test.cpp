/*
 * Checks how a comma-separated list of shell patterns decides which network interfaces are used. A
 * list is parsed into a selection, the selection is asked about a fixed set of names, and the
 * names it takes are compared with the expected ones. Further tests cover the messages for refused
 * lists, the readable description, the environment variable as source of the list, and the
 * filtering of adapters by a selection. The environment test changes process-wide state and unsets
 * the variable when it is done.
 */
#include "platform/interface_selection.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/netif.h"

namespace {

using platform::InterfaceSelection;

// Every interface name of the table against one selection: which of them it takes.
std::vector<std::string> Selected(const InterfaceSelection& selection) {
    // The order here fixes the order of every expected list below, because Selected() reports
    // names in table order and not in pattern order. A name added here must also be added to each
    // expectation that matches it, at the same position.
    static const char* const kNames[] = {
        "eth0",    "enp3s0",     "wlan0",        "wlp2s0",  "zt7nnig26", "lo",      "docker0",
        "br-3f2a", "bridge0",    "veth1a2b3c",   "virbr0",  "vnet3",     "cni0",    "flannel.1",
        "podman1", "lxcbr0",     "lxdbr0",       "vmnet8",  "vboxnet0",  "br0",     "dockerish"};
    std::vector<std::string> out;
    for (const char* name : kNames) {
        if (selection.Selects(name)) out.push_back(name);
    }
    return out;
}

TEST(InterfaceSelection, NamesAgainstPatternsAndTheDefault) {
    struct Case {
        const char* list;
        // Expected names, in the order of kNames.
        std::vector<std::string> selected;
    };
    const Case cases[] = {
        // The default keeps LAN links, overlays (a ZeroTier tap) and plain bridges, and skips
        // container and VM plumbing, "dockerish" included (docker*). Loopback is the engine's
        // usability rule, not the selection's.
        {"", {"eth0", "enp3s0", "wlan0", "wlp2s0", "zt7nnig26", "lo", "bridge0", "br0"}},
        {"  \t ", {"eth0", "enp3s0", "wlan0", "wlp2s0", "zt7nnig26", "lo", "bridge0", "br0"}},
        {"eth0,wlan*", {"eth0", "wlan0"}},
        {" eth0 , wlan* ", {"eth0", "wlan0"}},
        // Named explicitly, a container bridge is used.
        {"eth0,docker0", {"eth0", "docker0"}},
        // Exclusions only: the default minus those.
        {"!wl*", {"eth0", "enp3s0", "zt7nnig26", "lo", "bridge0", "br0"}},
        // Exclusions win over inclusions, wherever they stand.
        {"!eth0,e*", {"enp3s0"}},
        {"e*,!enp3s0", {"eth0"}},
        // Shell patterns: ?, [...] and [!...].
        {"eth?,br[0-9]", {"eth0", "br0"}},
        {"vnet[!3]", {}},
        {"*", {"eth0", "enp3s0", "wlan0", "wlp2s0", "zt7nnig26", "lo", "docker0", "br-3f2a", "bridge0", "veth1a2b3c",
               "virbr0", "vnet3", "cni0", "flannel.1", "podman1", "lxcbr0", "lxdbr0", "vmnet8", "vboxnet0", "br0",
               "dockerish"}},
        // Matched, never expanded: a pattern that looks like a command or a variable is text.
        {"$(reboot),`id`,${HOME}", {}},
        {"nothing-here", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Selected(InterfaceSelection::Parse(c.list)), c.selected) << '"' << c.list << '"';
    }
    // A default-constructed selection and an empty list must stay equivalent.
    EXPECT_EQ(Selected(InterfaceSelection()), Selected(InterfaceSelection::Parse("")));
}

// The reason is compared word for word, so rewording a message means changing this table. Entries
// are counted from 1. Blanks around an entry are trimmed, as the table above shows, but a blank
// within a name is refused, and a control character is quoted in escaped form.
TEST(InterfaceSelection, MalformedListsAreRefusedWithTheReason) {
    struct Case {
        std::string list;
        std::string reason;
    };
    const Case cases[] = {
        {"eth0,,wlan0", "entry 2 is empty"},
        {"eth0,", "entry 2 is empty"},
        {",", "entry 1 is empty"},
        {"eth0,!", "entry 2 is a '!' without a name"},
        {"eth 0", "entry 1 \"eth 0\" holds a character no interface name has (blank, '/', ':' or a control character)"},
        {"../eth0", "entry 1 \"../eth0\" holds a character no interface name has (blank, '/', ':' or a control character)"},
        {"eth0:1", "entry 1 \"eth0:1\" holds a character no interface name has (blank, '/', ':' or a control character)"},
        {"eth0,wl\x01n", "entry 2 \"wl\\x01n\" holds a character no interface name has (blank, '/', ':' or a control "
                         "character)"},
        {"eth0," + std::string(65, '*'), "entry 2 is longer than 64 bytes"},
    };
    for (const auto& c : cases) {
        // A try block is used instead of EXPECT_THROW because the text of the exception is checked
        // too.
        try {
            InterfaceSelection::Parse(c.list);
            // Reached when Parse() did not throw. The failure is recorded and the loop goes on
            // with the next row.
            ADD_FAILURE() << "accepted: " << c.list;
        } catch (const platform::InterfaceSelectionError& e) {
            EXPECT_EQ(e.what(), c.reason) << c.list;
        }
    }
    std::string many;
    // The bound is inclusive, so this builds one entry more than the limit: eth0,eth1 and so on.
    // The entries are short and distinct, which leaves their number as the reason for the refusal.
    for (size_t i = 0; i <= platform::kMaxSelectionEntries; ++i) many += (i ? ",eth" : "eth") + std::to_string(i);
    EXPECT_THROW(InterfaceSelection::Parse(many), platform::InterfaceSelectionError);
    // At the bounds the list is taken.
    EXPECT_NO_THROW(InterfaceSelection::Parse(std::string(64, '*')));
}

TEST(InterfaceSelection, DescribeNamesTheRuleInForce) {
    EXPECT_EQ(InterfaceSelection::Parse("eth0, !docker*").Describe(), "eth0, !docker*");
    const std::string def = InterfaceSelection().Describe();
    // rfind with position 0 can match just at the start, so this is a prefix test. The rest of the
    // skipped patterns may change without touching it.
    EXPECT_EQ(def.rfind("default (skipping docker*, br-*, veth*", 0), 0u) << def;
    // A list of exclusions alone keeps the default in force, so the description is the default
    // text with the exclusion appended.
    EXPECT_EQ(InterfaceSelection::Parse("!eth1").Describe(), def + ", !eth1");
}

TEST(InterfaceSelection, ReadingTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        // True when an error text is expected beside the fallback selection.
        bool refused;
        std::vector<std::string> selected;
    };
    const std::vector<std::string> defaults = Selected(InterfaceSelection());
    const Case cases[] = {
        {nullptr, false, defaults},
        {"eth0", false, {"eth0"}},
        // A refused value gives the default, and the reason.
        {"eth0,,x", true, defaults},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv(platform::kInterfaceSelectionVariable, c.value, 1);
        } else {
            ::unsetenv(platform::kInterfaceSelectionVariable);
        }
        const auto reading = platform::ReadInterfaceSelection();
        // value reports whether the variable was set, not whether it was accepted: the refused row
        // has both a value and an error.
        EXPECT_EQ(reading.value.has_value(), c.value != nullptr);
        EXPECT_EQ(!reading.error.empty(), c.refused) << reading.error;
        EXPECT_EQ(Selected(reading.selection), c.selected);
    }
    ::unsetenv(platform::kInterfaceSelectionVariable);
}

TEST(InterfaceSelection, TheAdvertisersListTakesOnlySelectedAdapters) {
    std::vector<platform::Adapter> adapters;
    // One adapter that the default takes and two that it skips, alike in type and address form, so
    // the name makes the difference.
    for (const auto& [index, name] : {std::pair<uint32_t, const char*>{2, "eth0"}, {3, "docker0"}, {4, "veth9"}}) {
        platform::Adapter a;
        a.index = index;
        a.name = name;
        a.if_type = platform::kIfTypeEthernet;
        // Six bytes are needed: the netif tests expect adapters with a longer or empty hardware
        // address to be left out of this list, which would mask the effect of the selection.
        a.hardware_address = {2, 0, 0, 0, 0, static_cast<uint8_t>(index)};
        adapters.push_back(a);
    }
    auto names = [](const std::vector<platform::AdapterInfo>& list) {
        std::vector<std::string> out;
        for (const auto& info : list) out.push_back(info.name);
        return out;
    };
    // Without a second argument the default selection applies, so docker0 and veth9 drop out.
    EXPECT_EQ(names(platform::AdapterInfoList(adapters)), (std::vector<std::string>{"eth0"}));
    EXPECT_EQ(names(platform::AdapterInfoList(adapters, InterfaceSelection::Parse("eth0,docker0"))),
              (std::vector<std::string>{"eth0", "docker0"}));
}

}  // namespace
