// Connected groups of chosen nodes over a set of bonds, ranked by size: the
// largest hydrate-like or ice-like cluster of waters, the largest cluster of
// mutually coordinated guests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

struct ClusterRecord {
    // Rank of each node's cluster, 0 for the largest (equal sizes: the one
    // holding the smaller node first); -1 for nodes not chosen.
    std::vector<std::int32_t> rank_of;
    std::vector<std::int32_t> sizes;  // by rank
};

// Clusters of the chosen nodes (member[k] true) joined by the bonds (pairs of
// node positions) whose two ends are both chosen.
ClusterRecord rank_clusters(const std::vector<bool>& member, const std::vector<IndexPair>& bonds);

// The bonds of the water graph as pairs of water positions: `edges` given as
// pairs of water identifiers (oxygen atom indices), or, without them, the
// graph the analysis builds by default. std::invalid_argument for an
// identifier that is no water's oxygen.
std::vector<IndexPair> water_bonds(const FrameRecord& frame, const std::vector<IndexPair>* edges,
                                   std::int32_t threads);

}  // namespace zel_cpp
