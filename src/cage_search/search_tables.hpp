// Read-only tables of one cage search over the selected rings, which are
// referred to by their position p in the selection.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

struct SearchTables {
    std::vector<std::int32_t> selected_ring_index;  // ring number of position p, ascending
    std::vector<std::int32_t> ring_size;            // size of position p
    std::vector<std::int32_t> ring_edge_offsets;    // CSR: edge numbers of position p, ascending
    std::vector<std::int32_t> ring_edge_list;
    std::vector<std::int32_t> edge_ring_offsets;    // CSR: positions containing edge e, ascending
    std::vector<std::int32_t> edge_ring_list;
    std::vector<Point> ring_centers;                // ring_center of position p

    std::int32_t ring_count() const { return static_cast<std::int32_t>(ring_size.size()); }
    std::int32_t edge_count() const {
        return edge_ring_offsets.empty() ? 0 : static_cast<std::int32_t>(edge_ring_offsets.size() - 1);
    }
    std::span<const std::int32_t> ring_edges(std::int32_t p) const {
        return {ring_edge_list.data() + ring_edge_offsets[p], ring_edge_list.data() + ring_edge_offsets[p + 1]};
    }
    std::span<const std::int32_t> edge_rings(std::int32_t e) const {
        return {edge_ring_list.data() + edge_ring_offsets[e], edge_ring_list.data() + edge_ring_offsets[e + 1]};
    }
};

// Edges are the distinct (first, second) pairs of the selected rings,
// numbered in ascending order. Ring centres come from ring_center, computed
// on `threads` threads; without `with_centers` (a search that ranks nothing)
// they are left empty.
SearchTables build_search_tables(const FrameRecord& frame, const std::vector<RingRecord>& rings,
                                 std::vector<std::int32_t> selected_ring_index, std::int32_t threads = 1,
                                 bool with_centers = true);

// The same tables over abstract rings given by their edge numbers (each list
// ascending, without repeats), sizes and centres.
SearchTables tables_from_ring_edges(const std::vector<std::vector<std::int32_t>>& ring_edges,
                                    std::vector<std::int32_t> sizes, std::vector<Point> centers);

}  // namespace zel_cpp
