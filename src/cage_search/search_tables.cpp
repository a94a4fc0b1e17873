/*
 * Turns rings into flat offset-and-list arrays that can be read from ring to edges and from edge
 * to rings. One builder numbers the distinct bonds of the selected rings itself, while the other
 * takes edge numbers as given. Both fill the ring-to-edge side first and then derive the reverse
 * side from it through a shared helper, so the two directions agree. That helper takes its ring
 * count from ring_size, which therefore has to be filled before it runs.
 */
#include "cage_search/search_tables.hpp"

#include <algorithm>
#include <cstdint>

#include "cage_analysis/unwrap.hpp"
#include "core/parallel.hpp"

namespace zel_cpp {

namespace {

// Fills edge_ring_* as the transpose of ring_edge_*.
void index_rings_by_edge(SearchTables& tables, std::size_t edge_count) {
    // For rings {0, 1} and {1, 2} the counts are 1, 2, 1 and the offsets become 0, 1, 3, 4.
    std::vector<std::int32_t> rings_per_edge(edge_count, 0);
    for (const std::int32_t e : tables.ring_edge_list) ++rings_per_edge[e];
    tables.edge_ring_offsets.assign(edge_count + 1, 0);
    for (std::size_t e = 0; e < edge_count; ++e) {
        tables.edge_ring_offsets[e + 1] = tables.edge_ring_offsets[e] + rings_per_edge[e];
    }
    tables.edge_ring_list.resize(tables.ring_edge_list.size());
    // A moving write position per edge, starting at that edge's offset. Rings are visited in
    // ascending p, so each edge's list comes out ascending without a sort.
    std::vector<std::int32_t> fill(tables.edge_ring_offsets.begin(), tables.edge_ring_offsets.end() - 1);
    for (std::int32_t p = 0; p < tables.ring_count(); ++p) {
        for (const std::int32_t e : tables.ring_edges(p)) tables.edge_ring_list[fill[e]++] = p;
    }
}

}  // namespace

SearchTables build_search_tables(const FrameRecord& frame, const std::vector<RingRecord>& rings,
                                 std::vector<std::int32_t> selected_ring_index, std::int32_t threads,
                                 bool with_centers) {
    SearchTables tables;
    // The parameter is moved from here, so the selection is read through tables from now on.
    tables.selected_ring_index = std::move(selected_ring_index);
    const std::size_t ring_count = tables.selected_ring_index.size();

    // Edges are numbered by (first, second), ascending. Identifiers are never
    // negative, so the bonds are bucketed by their first identifier (a
    // counting sort) and each small bucket is sorted by the second: linear in
    // the ring edges, where one sort of all of them was not.
    std::int32_t largest_first = -1;
    std::size_t occurrences = 0;
    for (const std::int32_t r : tables.selected_ring_index) {
        for (const IndexPair& edge : rings[r].edges) largest_first = std::max(largest_first, edge.first);
        occurrences += rings[r].edges.size();
    }
    // With no edges at all, -1 wraps around to 0 firsts, and the loops over buckets do nothing.
    const std::size_t firsts = static_cast<std::size_t>(largest_first) + 1;
    std::vector<std::int32_t> bucket_offsets(firsts + 1, 0);
    for (const std::int32_t r : tables.selected_ring_index) {
        // Counted one slot up, so that the running sum below leaves the start of bucket a at index
        // a and its end at a + 1.
        for (const IndexPair& edge : rings[r].edges) ++bucket_offsets[static_cast<std::size_t>(edge.first) + 1];
    }
    for (std::size_t a = 0; a < firsts; ++a) bucket_offsets[a + 1] += bucket_offsets[a];
    std::vector<std::int32_t> seconds(occurrences);
    {
        std::vector<std::int32_t> fill(bucket_offsets.begin(), bucket_offsets.end() - 1);
        for (const std::int32_t r : tables.selected_ring_index) {
            for (const IndexPair& edge : rings[r].edges) {
                seconds[static_cast<std::size_t>(fill[static_cast<std::size_t>(edge.first)]++)] = edge.second;
            }
        }
    }
    // Distinct seconds of each bucket, compacted in place: the edge numbers
    // of first a are first_edge[a] .. first_edge[a + 1].
    std::vector<std::int32_t> first_edge(firsts + 1, 0);
    std::int32_t edge_count = 0;
    for (std::size_t a = 0; a < firsts; ++a) {
        const auto begin = seconds.begin() + bucket_offsets[a];
        const auto end = seconds.begin() + bucket_offsets[a + 1];
        std::sort(begin, end);
        const auto last = std::unique(begin, end);
        first_edge[a] = edge_count;
        const auto distinct = static_cast<std::int32_t>(last - begin);
        // The write position never passes the start of the current bucket, so later buckets are
        // still intact when their turn comes. Bonds (0,2), (0,1), (0,2), (1,3) give seconds 2, 1,
        // 2 | 3; bucket 0 shrinks to 1, 2, the 3 moves to index 2, and first_edge is 0, 2, 3.
        std::copy(begin, last, seconds.begin() + edge_count);
        edge_count += distinct;
    }
    first_edge[firsts] = edge_count;
    // The position of a pair's second in the compacted array is its edge number: in the example
    // above (1,3) is searched in [2, 3) and gets 2. The pair must come from a selected ring, since
    // an absent one would get a neighbour's number.
    const auto edge_number = [&](const IndexPair& edge) {
        const auto a = static_cast<std::size_t>(edge.first);
        const std::int32_t* const begin = seconds.data() + first_edge[a];
        const std::int32_t* const end = seconds.data() + first_edge[a + 1];
        return static_cast<std::int32_t>(std::lower_bound(begin, end, edge.second) - seconds.data());
    };

    tables.ring_size.resize(ring_count);
    tables.ring_edge_offsets.resize(ring_count + 1);
    tables.ring_edge_offsets[0] = 0;
    tables.ring_edge_list.reserve(occurrences);
    for (std::size_t p = 0; p < ring_count; ++p) {
        const RingRecord& ring = rings[tables.selected_ring_index[p]];
        // Copied from the record, not counted from the edges, so it can differ from the number of
        // distinct edges kept below.
        tables.ring_size[p] = ring.size;
        const std::size_t start = tables.ring_edge_list.size();
        for (const IndexPair& edge : ring.edges) tables.ring_edge_list.push_back(edge_number(edge));
        // An edge set: a bond listed twice in one ring is one edge.
        const auto first = tables.ring_edge_list.begin() + static_cast<std::ptrdiff_t>(start);
        // Only the tail added for this ring is sorted and trimmed; the offsets of earlier rings
        // stay valid.
        std::sort(first, tables.ring_edge_list.end());
        tables.ring_edge_list.erase(std::unique(first, tables.ring_edge_list.end()), tables.ring_edge_list.end());
        tables.ring_edge_offsets[p + 1] = static_cast<std::int32_t>(tables.ring_edge_list.size());
    }
    index_rings_by_edge(tables, static_cast<std::size_t>(edge_count));

    if (!with_centers) return tables;
    constexpr std::size_t rings_per_chunk = 4096;
    tables.ring_centers.resize(ring_count);
    // Each p writes only its own preallocated slot, so the threads need no lock.
    for_each_range(threads, ring_count, rings_per_chunk, [&](std::size_t, std::size_t begin, std::size_t end,
                                                             std::size_t) {
        for (std::size_t p = begin; p < end; ++p) {
            tables.ring_centers[p] = ring_center(frame, rings[tables.selected_ring_index[p]]);
        }
    });
    return tables;
}

SearchTables tables_from_ring_edges(const std::vector<std::vector<std::int32_t>>& ring_edges,
                                    std::vector<std::int32_t> sizes, std::vector<Point> centers) {
    SearchTables tables;
    std::int32_t edge_count = 0;
    tables.ring_edge_offsets.assign(1, 0);
    for (std::size_t p = 0; p < ring_edges.size(); ++p) {
        // Ends as the largest edge number plus one; a number that no ring uses still gets an
        // entry, with an empty ring list.
        for (const std::int32_t e : ring_edges[p]) edge_count = std::max(edge_count, e + 1);
        tables.ring_edge_list.insert(tables.ring_edge_list.end(), ring_edges[p].begin(), ring_edges[p].end());
        tables.ring_edge_offsets.push_back(static_cast<std::int32_t>(tables.ring_edge_list.size()));
        tables.selected_ring_index.push_back(static_cast<std::int32_t>(p));
    }
    tables.ring_size = std::move(sizes);
    tables.ring_centers = std::move(centers);
    // Missing centres are filled with the origin and surplus ones are dropped.
    tables.ring_centers.resize(ring_edges.size(), Point{0.0, 0.0, 0.0});
    // Walks as many rings as sizes has entries, so sizes must match ring_edges in length.
    index_rings_by_edge(tables, static_cast<std::size_t>(edge_count));
    return tables;
}

}  // namespace zel_cpp
