// Enumeration of the rings of the water graph.
#pragma once

#include <cstdint>
#include <vector>

#include "core/interrupt.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Rings whose sizes are in `ring_sizes`, chordless when `chordless` is set,
// in canonical node order, sorted by size and then by nodes. The sizes come
// cleaned (the driver cleans the options once): ascending and distinct.
// Throws std::invalid_argument "ring sizes must be ascending and distinct"
// when they are not, and "ring sizes must be at least three".
// Start nodes are shared out over `threads` threads with the same result.
std::vector<RingRecord> find_rings(const WaterAdjacency& adjacency, const std::vector<std::int32_t>& ring_sizes,
                                   bool chordless, std::int32_t threads = 1,
                                   const InterruptCheck* interrupt = nullptr);

}  // namespace zel_cpp
