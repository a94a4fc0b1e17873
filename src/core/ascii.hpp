// ASCII case mapping for option texts. Only the letters A-Z and a-z change;
// every other byte, UTF-8 sequences included, passes unchanged, whatever the
// locale.
#pragma once

#include <string>
#include <string_view>

namespace zel_cpp {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace zel_cpp
