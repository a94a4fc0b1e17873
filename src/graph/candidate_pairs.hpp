// Candidate water pairs for the distance test of the graph.
#pragma once

#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// Pairs (i, j), i < j, of positions in frame.waters. Every pair of distinct
// waters with finite oxygen coordinates whose minimum-image oxygen distance
// is at most `cutoff` is included; other pairs may be. No pair occurs twice;
// the order is unspecified. `cutoff` is finite and positive.
std::vector<IndexPair> find_candidate_pairs(const FrameRecord& frame, double cutoff);

}  // namespace zel_cpp
