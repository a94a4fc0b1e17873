// Word masks over the ring lists of the edges, for frames whose edges lie in
// many rings (dense graphs with few edges). Bit j of an edge's mask stands
// for the j-th ring of its ring list (ascending positions), so that the
// admissible rings through an open edge are a few words, counted by
// popcount, instead of a list scanned ring by ring.
//
// pair(e, x) marks the rings through e that also hold edge x: when x closes,
// those rings stop being admissible through e. The table holds one mask per
// ordered pair of edges, so it is built only while that stays small (a list
// of the few bits per pair is smaller but slower to apply than the words).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cage_search/search_tables.hpp"

namespace zel_cpp {

struct EdgeRingMasks {
    std::int32_t edge_count = 0;
    std::int32_t row_words = 0;                  // words of a bitset over the edges
    std::vector<std::int32_t> word_offset;       // per edge, into the per-edge masks; words = next - this
    std::vector<std::uint64_t> room_masks;       // 8 * total words: rings whose size slot is in room mask m
    std::vector<std::uint64_t> pairs;            // per edge e: edge_count masks of e's words
    std::vector<std::size_t> pair_offset;        // per edge
    std::vector<std::uint64_t> neighbours;       // per edge: row_words words, bit x when pair(e, x) is not empty
    std::vector<std::int32_t> local_of;          // per ring edge entry (ring_edge_list): the ring's bit in that edge

    std::int32_t words(std::int32_t e) const { return word_offset[e + 1] - word_offset[e]; }
    std::int32_t total_words() const { return word_offset.back(); }
    const std::uint64_t* pair(std::int32_t e, std::int32_t x) const {
        return pairs.data() + pair_offset[e] + static_cast<std::size_t>(x) * static_cast<std::size_t>(words(e));
    }
    const std::uint64_t* room(std::uint32_t mask, std::int32_t e) const {
        return room_masks.data() + static_cast<std::size_t>(mask) * static_cast<std::size_t>(total_words()) +
               word_offset[e];
    }
    std::span<const std::uint64_t> neighbour_row(std::int32_t e) const {
        return {neighbours.data() + static_cast<std::size_t>(e) * static_cast<std::size_t>(row_words),
                static_cast<std::size_t>(row_words)};
    }
};

// The masks when some edge lies in more than `min_longest_list` rings and the
// pair table needs at most `max_bytes`; nothing otherwise.
std::optional<EdgeRingMasks> build_edge_ring_masks(const SearchTables& tables, std::size_t min_longest_list = 16,
                                                   std::size_t max_bytes = std::size_t{64} << 20);

}  // namespace zel_cpp
