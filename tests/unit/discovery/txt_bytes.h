#pragma once
// TXT record data from item texts: each item gets its length byte.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

inline std::vector<uint8_t> TxtBytes(const std::vector<std::string>& items) {
    std::vector<uint8_t> out;
    for (const std::string& item : items) {
        out.push_back(static_cast<uint8_t>(item.size()));
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}
