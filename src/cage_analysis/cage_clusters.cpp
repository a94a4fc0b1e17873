/*
 * Groups cages that share rings into connected components, ranks the components and labels cages
 * and waters with the ranks. The input is validated first, because everything after it indexes
 * arrays without bounds checks. A union-find over the cages yields provisional component numbers
 * in order of first cage; cages are then grouped by component so that distinct waters can be
 * counted without a set. Sorting the components by size gives the final ids, and the provisional
 * numbers never leave the function.
 */
#include "cage_analysis/cage_clusters.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace zel_cpp {
namespace {

using Index = std::int64_t;

void check_offsets(std::span<const Index> offsets, std::size_t rows, std::size_t values, const char* name) {
    // The size test comes first and demands at least one entry, so front() and back() are not
    // reached on an empty span. Two cages with five entries in total need something like {0, 2,
    // 5}.
    if (offsets.size() != rows + 1 || offsets.front() != 0 || static_cast<std::size_t>(offsets.back()) != values) {
        throw std::invalid_argument(std::string(name) + " offsets must run from 0 to the number of entries, one per cage + 1");
    }
    // Together with the fixed first and last entries, this keeps every offset between 0 and the
    // number of values, so later loops over a row stay inside the list.
    for (std::size_t row = 0; row < rows; ++row) {
        if (offsets[row + 1] < offsets[row]) {
            throw std::invalid_argument(std::string(name) + " offsets must not decrease");
        }
    }
}

void check_indices(std::span<const Index> values, std::size_t bound, const char* name) {
    for (const Index value : values) {
        if (value < 0 || static_cast<std::size_t>(value) >= bound) {
            throw std::invalid_argument(std::string(name) + " index " + std::to_string(value) + " is out of range");
        }
    }
}

// Root of `cage`, halving the path on the way; every root is the smallest
// cage of its tree, because union always hangs the larger root below.
Index find_root(std::vector<Index>& parent, Index cage) {
    // Each step points a cage at its grandparent. In the chain 3 -> 2 -> 1 -> 0, a search from 3
    // links 3 to 1, moves to 1 and ends at 0, so the next search from 3 is shorter.
    while (parent[static_cast<std::size_t>(cage)] != cage) {
        const auto at = static_cast<std::size_t>(cage);
        parent[at] = parent[static_cast<std::size_t>(parent[at])];
        cage = parent[at];
    }
    return cage;
}

}  // namespace

CageClusterLabels cage_clusters(std::span<const Index> ring_offsets, std::span<const Index> ring_indices,
                                std::size_t ring_count, std::span<const Index> water_offsets,
                                std::span<const Index> water_positions, std::size_t water_count) {
    // Must come before the subtraction, which would wrap around for an empty span. The single
    // offset 0 is valid and means no cages: the cluster lists stay empty and every water gets -1.
    if (ring_offsets.empty()) throw std::invalid_argument("ring offsets need one entry per cage + 1");
    const std::size_t cages = ring_offsets.size() - 1;
    check_offsets(ring_offsets, cages, ring_indices.size(), "ring");
    check_offsets(water_offsets, cages, water_positions.size(), "water");
    check_indices(ring_indices, ring_count, "ring");
    check_indices(water_positions, water_count, "water");

    // Union over the ring -> cages incidence: each ring joins every cage
    // listing it to the first cage that did.
    std::vector<Index> parent(cages);
    std::iota(parent.begin(), parent.end(), Index{0});
    // First cage that listed each ring, or -1 while none has. It is not updated when trees merge,
    // since find_root leads from it to the current root.
    std::vector<Index> ring_owner(ring_count, -1);
    for (std::size_t cage = 0; cage < cages; ++cage) {
        for (auto k = ring_offsets[cage]; k < ring_offsets[cage + 1]; ++k) {
            Index& owner = ring_owner[static_cast<std::size_t>(ring_indices[static_cast<std::size_t>(k)])];
            if (owner < 0) {
                owner = static_cast<Index>(cage);
                continue;
            }
            // A ring listed by cages 0, 2 and 5 joins 2 to 0 and then 5 to 0. A ring repeated
            // within one cage finds equal roots and changes nothing.
            const Index a = find_root(parent, owner);
            const Index b = find_root(parent, static_cast<Index>(cage));
            if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
        }
    }

    // Components numbered by their first cage, which is also their root.
    std::vector<Index> component(cages);
    std::vector<Index> first_cage;
    for (std::size_t cage = 0; cage < cages; ++cage) {
        // The root is the smallest cage of its tree, so this ascending pass has numbered it before
        // any other member asks. With four cages and only 0 and 2 joined, component becomes {0, 1,
        // 0, 2} and first_cage {0, 1, 3}.
        const Index root = find_root(parent, static_cast<Index>(cage));
        if (root == static_cast<Index>(cage)) {
            component[cage] = static_cast<Index>(first_cage.size());
            first_cage.push_back(root);
        } else {
            component[cage] = component[static_cast<std::size_t>(root)];
        }
    }
    const std::size_t components = first_cage.size();

    // Cages grouped by component (counting sort), then the distinct waters
    // of each component with one stamp per water.
    std::vector<Index> cage_count(components, 0);
    for (const Index c : component) ++cage_count[static_cast<std::size_t>(c)];
    // Component c owns grouped[start[c]] up to grouped[start[c + 1]]. Counts {2, 1, 1} give start
    // {0, 2, 3, 4} and, for the cages above, grouped {0, 2, 1, 3}.
    std::vector<Index> start(components + 1, 0);
    std::partial_sum(cage_count.begin(), cage_count.end(), start.begin() + 1);
    std::vector<Index> grouped(cages);
    {
        // A copy that advances as cages are placed; start itself must stay intact for the water
        // count below.
        std::vector<Index> next(start.begin(), start.end() - 1);
        for (std::size_t cage = 0; cage < cages; ++cage) {
            grouped[static_cast<std::size_t>(next[static_cast<std::size_t>(component[cage])]++)] = static_cast<Index>(cage);
        }
    }
    std::vector<Index> water_count_of(components, 0);
    // Holds the last component that counted each water. It needs no clearing because the cages of
    // one component are visited in a single stretch. A water found in two components is counted
    // once in each.
    std::vector<Index> stamp(water_count, -1);
    for (std::size_t c = 0; c < components; ++c) {
        for (auto g = start[c]; g < start[c + 1]; ++g) {
            const auto cage = static_cast<std::size_t>(grouped[static_cast<std::size_t>(g)]);
            for (auto k = water_offsets[cage]; k < water_offsets[cage + 1]; ++k) {
                Index& seen = stamp[static_cast<std::size_t>(water_positions[static_cast<std::size_t>(k)])];
                if (seen != static_cast<Index>(c)) {
                    seen = static_cast<Index>(c);
                    ++water_count_of[c];
                }
            }
        }
    }

    // Rank: most cages, then most waters, then earliest first cage (unique,
    // so the order is total).
    std::vector<Index> order(components);
    std::iota(order.begin(), order.end(), Index{0});
    std::sort(order.begin(), order.end(), [&](Index a, Index b) {
        const auto i = static_cast<std::size_t>(a);
        const auto j = static_cast<std::size_t>(b);
        if (cage_count[i] != cage_count[j]) return cage_count[i] > cage_count[j];
        if (water_count_of[i] != water_count_of[j]) return water_count_of[i] > water_count_of[j];
        return first_cage[i] < first_cage[j];
    });

    CageClusterLabels labels;
    // Inverse of order, from component number to final id: order {2, 0, 1} gives rank {1, 2, 0}.
    std::vector<Index> rank(components);
    labels.cluster_cages.resize(components);
    labels.cluster_waters.resize(components);
    for (std::size_t r = 0; r < components; ++r) {
        const auto c = static_cast<std::size_t>(order[r]);
        rank[c] = static_cast<Index>(r);
        labels.cluster_cages[r] = cage_count[c];
        labels.cluster_waters[r] = water_count_of[c];
    }
    labels.cage_cluster.resize(cages);
    for (std::size_t cage = 0; cage < cages; ++cage) labels.cage_cluster[cage] = rank[static_cast<std::size_t>(component[cage])];

    // Clusters that share no ring can still share a water. Such a water goes to the smallest id,
    // the best-ranked cluster, yet counts in cluster_waters of each, so those counts can add up to
    // more than the number of labelled waters.
    labels.water_cluster.assign(water_count, -1);
    for (std::size_t cage = 0; cage < cages; ++cage) {
        const Index cluster = labels.cage_cluster[cage];
        for (auto k = water_offsets[cage]; k < water_offsets[cage + 1]; ++k) {
            Index& best = labels.water_cluster[static_cast<std::size_t>(water_positions[static_cast<std::size_t>(k)])];
            if (best < 0 || cluster < best) best = cluster;
        }
    }
    return labels;
}

}  // namespace zel_cpp
