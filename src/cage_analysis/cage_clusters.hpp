// Hydrate clusters: the connected components of cages joined through shared
// faces (a ring index that two cages both list), ranked by size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zel_cpp {

// Cluster ids are ranks: 0 is the cluster with the most cages, ties broken by
// the most distinct waters, then by the earliest cage (in the given order).
struct CageClusterLabels {
    std::vector<std::int64_t> cage_cluster;    // (cages,) cluster id of each cage
    std::vector<std::int64_t> cluster_cages;   // (clusters,) cages in each cluster
    std::vector<std::int64_t> cluster_waters;  // (clusters,) distinct waters in each cluster
    std::vector<std::int64_t> water_cluster;   // (waters,) smallest cluster id holding the water, or -1
};

// Cage i's faces are ring_indices[ring_offsets[i]:ring_offsets[i + 1]] (each
// below ring_count); its waters, as positions below water_count, are
// water_positions[water_offsets[i]:water_offsets[i + 1]]. Both offset lists
// hold cages + 1 non-decreasing entries starting at 0. Throws
// std::invalid_argument for offsets or indices outside these bounds.
CageClusterLabels cage_clusters(std::span<const std::int64_t> ring_offsets, std::span<const std::int64_t> ring_indices,
                                std::size_t ring_count, std::span<const std::int64_t> water_offsets,
                                std::span<const std::int64_t> water_positions, std::size_t water_count);

}  // namespace zel_cpp
