/*
 * Turns the per-edge ring lists into bit tables, measuring first and allocating only when some
 * list is long enough and the tables fit the byte limit. The first pass sizes each edge's masks in
 * whole words, and the offsets that place the masks are summed from those sizes. Room masks are
 * filled straight from the lists. Pair and neighbour bits are set ring by ring and read local_of,
 * so the cursor pass must be complete before that loop starts.
 */
#include "cage_search/edge_masks.hpp"

#include <algorithm>

namespace zel_cpp {

std::optional<EdgeRingMasks> build_edge_ring_masks(const SearchTables& tables, std::size_t min_longest_list,
                                                   std::size_t max_bytes) {
    const std::int32_t edges = tables.edge_count();
    if (edges == 0) return std::nullopt;
    std::size_t longest = 0;
    std::size_t total_words = 0;
    for (std::int32_t e = 0; e < edges; ++e) {
        const std::size_t length = tables.edge_rings(e).size();
        longest = std::max(longest, length);
        // Rounds up to whole words: 64 rings take one word, 65 take two, and an edge in no ring
        // takes none.
        total_words += (length + 63) / 64;
    }
    if (longest <= min_longest_list) return std::nullopt;
    const auto row_words = static_cast<std::size_t>((edges + 63) / 64);
    const auto edge_total = static_cast<std::size_t>(edges);
    // Pair masks, neighbour rows and the eight room masks per edge.
    const std::size_t bytes = 8 * (total_words * edge_total + row_words * edge_total + 8 * total_words);
    // Runs before the tables are allocated, so an oversized frame costs only the counting pass.
    // The second test keeps the running sums in word_offset within int32.
    if (bytes > max_bytes || total_words > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;

    EdgeRingMasks masks;
    masks.edge_count = edges;
    masks.row_words = static_cast<std::int32_t>(row_words);
    masks.word_offset.assign(edge_total + 1, 0);
    masks.pair_offset.assign(edge_total, 0);
    for (std::int32_t e = 0; e < edges; ++e) {
        const auto w = static_cast<std::int32_t>((tables.edge_rings(e).size() + 63) / 64);
        masks.word_offset[e + 1] = masks.word_offset[e] + w;
        masks.pair_offset[e] = static_cast<std::size_t>(masks.word_offset[e]) * edge_total;
    }
    masks.room_masks.assign(8 * total_words, 0);
    masks.pairs.assign(total_words * edge_total, 0);
    masks.neighbours.assign(row_words * edge_total, 0);
    masks.local_of.assign(tables.ring_edge_list.size(), 0);

    for (std::int32_t e = 0; e < edges; ++e) {
        const auto rings = tables.edge_rings(e);
        for (std::size_t j = 0; j < rings.size(); ++j) {
            // Size 5 gives slot 1, so the ring's bit goes into room masks 2, 3, 6 and 7, the
            // values of m with bit 1 set.
            const auto slot = static_cast<std::uint32_t>(tables.ring_size[rings[j]] - 4);
            for (std::uint32_t m = 0; m < 8; ++m) {
                if ((m >> slot & 1U) == 0) continue;
                masks.room_masks[m * total_words + static_cast<std::size_t>(masks.word_offset[e]) + j / 64] |=
                    std::uint64_t{1} << (j % 64);
            }
        }
    }
    // The place of each ring in the lists of its edges: the lists hold the
    // rings in ascending order, so a running cursor per edge finds it.
    std::vector<std::int32_t> cursor(edge_total, 0);
    for (std::int32_t p = 0; p < tables.ring_count(); ++p) {
        for (std::int32_t k = tables.ring_edge_offsets[p]; k < tables.ring_edge_offsets[p + 1]; ++k) {
            masks.local_of[k] = cursor[tables.ring_edge_list[k]]++;
        }
    }
    for (std::int32_t p = 0; p < tables.ring_count(); ++p) {
        const std::int32_t begin = tables.ring_edge_offsets[p];
        const std::int32_t end = tables.ring_edge_offsets[p + 1];
        for (std::int32_t k = begin; k < end; ++k) {
            const std::int32_t e = tables.ring_edge_list[k];
            const std::int32_t j = masks.local_of[k];
            for (std::int32_t l = begin; l < end; ++l) {
                // An edge is not paired with itself, so pair(e, e) and its neighbour bit stay
                // empty.
                if (l == k) continue;
                const std::int32_t x = tables.ring_edge_list[l];
                std::uint64_t* const mask = masks.pairs.data() + masks.pair_offset[e] +
                                            static_cast<std::size_t>(x) * static_cast<std::size_t>(masks.words(e));
                // With j = 70 this sets bit 6 of word 1. Several rings may hold both edges, and
                // each adds its own bit here.
                mask[j / 64] |= std::uint64_t{1} << (j % 64);
                masks.neighbours[static_cast<std::size_t>(e) * row_words + static_cast<std::size_t>(x / 64)] |=
                    std::uint64_t{1} << (x % 64);
            }
        }
    }
    return masks;
}

}  // namespace zel_cpp
