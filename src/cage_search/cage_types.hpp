// Cage type names, structure names and the target signatures of the search.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zel_cpp {

// Numbers of 4-, 5- and 6-membered faces.
using FaceCounts = std::array<std::int32_t, 3>;

struct CageTarget {
    std::string name;
    std::int32_t count4 = 0;
    std::int32_t count5 = 0;
    std::int32_t count6 = 0;
};

// Decimal text to int32: leading whitespace, optional sign, digits up to the
// first non-digit. Throws std::invalid_argument "invalid stoi argument" when
// there is no digit and std::out_of_range "stoi argument out of range".
std::int32_t parse_decimal_int32(std::string_view text);

std::string cage_type_name(const FaceCounts& counts);

// Nothing when the text is not a cage type. Throws std::invalid_argument
// "invalid stoi argument" / std::out_of_range "stoi argument out of range".
std::optional<FaceCounts> parse_cage_type(const std::string& text);

// Empty set: no restriction. Throws std::invalid_argument
// "unsupported cage type: <entry>".
std::set<std::string> expand_cage_types(const std::vector<std::string>& entries);

std::vector<CageTarget> enumerate_cage_targets(const std::set<std::int32_t>& enabled_face_sizes,
                                               std::int32_t max_faces,
                                               const std::vector<std::string>& type_entries);

}  // namespace zel_cpp
