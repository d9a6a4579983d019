#pragma once
// Which network interfaces the library uses, chosen by their names. By default every
// interface except the plumbing of containers and virtual machines (docker0, veth..., virbr0,
// ...), whose addresses lead nowhere for a peer on the LAN. MDNSDOVEX_INTERFACES replaces
// the default with a comma-separated list of names and shell patterns ("eth0,wlan*"); an
// entry that starts with '!' excludes ("!docker*"). A list of exclusions only is the default
// minus those. Names are matched against the patterns (fnmatch), never expanded or run.
//
// The selection decides by name alone: loopback, tunnels and links that are down stay
// unused whatever it says (the engine's usability rule).
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* kInterfaceSelectionVariable = "MDNSDOVEX_INTERFACES";

// Names of container and virtual-machine interfaces: Docker's default bridge and its user
// networks (br-<id>), the host ends of container links (veth), libvirt's bridges and VM taps,
// Kubernetes CNI and flannel, Podman, LXC and LXD bridges, VMware and VirtualBox host-only
// networks.
inline constexpr std::array<std::string_view, 12> kContainerInterfacePatterns = {
    "docker*", "br-*",    "veth*",   "virbr*",  "vnet*",   "cni*",
    "flannel*", "podman*", "lxcbr*", "lxdbr*", "vmnet*", "vboxnet*"};

// Bounds of an MDNSDOVEX_INTERFACES list. Interface names hold at most 15 bytes, so longer
// entries could only be patterns that nobody needs; the bounds also keep the cost of
// matching a name small.
inline constexpr size_t kMaxSelectionEntries = 64;
inline constexpr size_t kMaxSelectionEntryLength = 64;

// A list that cannot be used; what() says why.
class InterfaceSelectionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class InterfaceSelection {
public:
    // The default: every interface whose name matches none of kContainerInterfacePatterns.
    InterfaceSelection() = default;

    // Parses a list: entries separated by commas, blanks around an entry ignored. An entry is
    // an interface name or a shell pattern (* ? [...]); with a leading '!' it excludes. An
    // empty or blank list is the default. Throws InterfaceSelectionError for an empty entry,
    // a '!' alone, an entry with a character no interface name holds (blank, '/', ':', a
    // control character), an entry longer than kMaxSelectionEntryLength or more than
    // kMaxSelectionEntries entries.
    static InterfaceSelection Parse(std::string_view list);

    // The interface of this name is used.
    bool Selects(std::string_view ifname) const;
    bool IsDefault() const { return _include.empty() && _exclude.empty(); }
    // For traces: "default (skipping docker*, br-*, ...)" or the entries, "eth0, !docker*".
    std::string Describe() const;

private:
    std::vector<std::string> _include;  // empty: the default rule
    std::vector<std::string> _exclude;
};

// An interface name or selection text as a message shows it: in double quotes, control
// characters as \xNN (both come from the system or the environment).
std::string QuotedName(std::string_view text);

// The selection that MDNSDOVEX_INTERFACES asks for.
struct InterfaceSelectionReading {
    InterfaceSelection selection;      // the default when the variable is unset or refused
    std::optional<std::string> value;  // the variable's value; nothing when it is not set
    std::string error;                 // why the value was refused; empty when it was not
};
InterfaceSelectionReading ReadInterfaceSelection();

// The selection every enumeration of this process applies: the one the engine set when it
// started, and before that the one MDNSDOVEX_INTERFACES asks for, read on first use.
InterfaceSelection CurrentInterfaceSelection();
void SetCurrentInterfaceSelection(InterfaceSelection selection);

}  // namespace platform
