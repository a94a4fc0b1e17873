// Isomer labels from the arrangement of a cage's hexagonal faces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// For each hexagonal face (in face order) the positions of the hexagonal
// faces sharing a bond with it, ascending.
using HexagonAdjacency = std::vector<std::vector<std::int32_t>>;

HexagonAdjacency hexagon_adjacency(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces);

std::string isomer_label(const HexagonAdjacency& adjacency);

}  // namespace zel_cpp
