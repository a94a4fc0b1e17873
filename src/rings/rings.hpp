// Enumeration of the rings of the water graph.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// Rings whose sizes are in `ring_sizes`, chordless when `chordless` is set,
// in canonical node order, sorted by size and then by nodes. The sizes come
// cleaned (the driver cleans the options once): ascending and distinct.
// Throws std::invalid_argument "ring sizes must be ascending and distinct"
// when they are not, and "ring sizes must be at least three".
std::vector<RingRecord> find_rings(const WaterAdjacency& adjacency, const std::vector<std::int32_t>& ring_sizes,
                                   bool chordless);

}  // namespace zel_cpp
