#pragma once
// How far one address change of an interface reaches: the interface manager tells it with
// each address that came or went, and the core, the responder and the queriers decide with
// it what to redo.
namespace tmdns {

enum class AddressChangeScope {
    // The interface keeps its socket of this family: one address more or fewer on a link
    // that stays (a second address, a DHCP renumbering, a VPN's address).
    Address,
    // The interface gained its socket of this family, or lost it, and has one of the other.
    Family,
    // The interface gained its first socket or lost its last: a link came or went.
    Interface,
};

// "address", "family" or "interface".
inline const char* ScopeText(AddressChangeScope scope) {
    switch (scope) {
        case AddressChangeScope::Address: return "address";
        case AddressChangeScope::Family: return "family";
        case AddressChangeScope::Interface: return "interface";
    }
    return "?";
}

}  // namespace tmdns
