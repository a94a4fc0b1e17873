/*
 * Ranks the connected groups of chosen nodes by size with a union-find forest, and gives a water
 * graph as pairs of water positions. rank_clusters merges the two ends of each bond, counts
 * members at their roots, sorts the roots and turns them into ranks. water_bonds yields pairs that
 * fit its bonds argument when the nodes are waters. Nodes are positions from 0 throughout, and
 * bond ends index the vectors unchecked, so member must cover every position a bond names.
 */
#include "structure/clusters.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "graph/graph.hpp"

namespace zel_cpp {

namespace {

// Walks up to the root and shortens the path on the way: each visited node is re-hung on its
// grandparent, so even a lookup writes to parent. With parents 3 to 2 to 1 to 0, a call for 3
// hangs it on 1, then 1 on 0, and returns 0.
std::int32_t find_root(std::vector<std::int32_t>& parent, std::int32_t node) {
    while (parent[static_cast<std::size_t>(node)] != node) {
        auto& up = parent[static_cast<std::size_t>(node)];
        up = parent[static_cast<std::size_t>(up)];
        node = up;
    }
    return node;
}

}  // namespace

ClusterRecord rank_clusters(const std::vector<bool>& member, const std::vector<IndexPair>& bonds) {
    const std::size_t count = member.size();
    std::vector<std::int32_t> parent(count);
    std::iota(parent.begin(), parent.end(), 0);
    for (const auto& [a, b] : bonds) {
        if (!member[static_cast<std::size_t>(a)] || !member[static_cast<std::size_t>(b)]) continue;
        const std::int32_t ra = find_root(parent, a);
        const std::int32_t rb = find_root(parent, b);
        // The smaller node becomes the root, so a root is its cluster's first node.
        if (ra != rb) parent[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
    }

    // Sizes are counted at the roots. A node that was not chosen is never merged and never
    // counted, so its size stays 0 and it yields no root below.
    std::vector<std::int32_t> size_of_root(count, 0);
    for (std::size_t k = 0; k < count; ++k) {
        if (member[k]) ++size_of_root[static_cast<std::size_t>(find_root(parent, static_cast<std::int32_t>(k)))];
    }
    std::vector<std::int32_t> roots;
    for (std::size_t k = 0; k < count; ++k) {
        if (size_of_root[k] > 0) roots.push_back(static_cast<std::int32_t>(k));
    }
    // The roots were gathered in ascending order, so the stable sort leaves equal sizes with the
    // smaller first node ahead. Roots 0, 3 and 7 with sizes 2, 5 and 2 rank as 3, 0, 7.
    std::stable_sort(roots.begin(), roots.end(), [&](std::int32_t a, std::int32_t b) {
        return size_of_root[static_cast<std::size_t>(a)] > size_of_root[static_cast<std::size_t>(b)];
    });

    ClusterRecord record;
    record.rank_of.assign(count, -1);
    std::vector<std::int32_t> rank_of_root(count, -1);
    for (std::size_t rank = 0; rank < roots.size(); ++rank) {
        rank_of_root[static_cast<std::size_t>(roots[rank])] = static_cast<std::int32_t>(rank);
        record.sizes.push_back(size_of_root[static_cast<std::size_t>(roots[rank])]);
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (member[k]) {
            record.rank_of[k] = rank_of_root[static_cast<std::size_t>(find_root(parent, static_cast<std::int32_t>(k)))];
        }
    }
    return record;
}

std::vector<IndexPair> water_bonds(const FrameRecord& frame, const std::vector<IndexPair>* edges,
                                   std::int32_t threads) {
    std::vector<IndexPair> bonds;
    if (edges == nullptr) {
        AnalysisOptions options;
        options.threads = threads;
        const GraphRecord graph = build_graph(frame, options);
        const WaterAdjacency& adjacency = graph.adjacency;
        for (std::size_t node = 0; node < adjacency.size(); ++node) {
            for (const std::int32_t other : adjacency.neighbors_of(node)) {
                // A bond listed from both of its ends is taken once, from the smaller node.
                if (static_cast<std::size_t>(other) <= node) continue;
                bonds.emplace_back(adjacency.water_of[node], adjacency.water_of[static_cast<std::size_t>(other)]);
            }
        }
        return bonds;
    }
    std::unordered_map<std::int32_t, std::int32_t> water_of_oxygen;
    water_of_oxygen.reserve(frame.waters.size());
    for (std::size_t w = 0; w < frame.waters.size(); ++w) {
        water_of_oxygen.emplace(frame.waters[w].oxygen, static_cast<std::int32_t>(w));
    }
    const auto water_of = [&](std::int32_t id) {
        const auto found = water_of_oxygen.find(id);
        if (found == water_of_oxygen.end()) {
            throw std::invalid_argument("edge " + std::to_string(id) + " is not the oxygen of a water");
        }
        return found->second;
    };
    bonds.reserve(edges->size());
    // Order and duplicates of the given edges are kept; a repeated bond changes nothing in
    // rank_clusters, because its ends already share a root.
    for (const auto& [a, b] : *edges) bonds.emplace_back(water_of(a), water_of(b));
    return bonds;
}

}  // namespace zel_cpp
