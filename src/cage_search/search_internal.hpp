// Working data of the cage search shared by its translation units and the
// native tests: the compact target set, the search state, the per-search
// tables and an audited entry point.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cage_search/cage_types.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Decimal text to int32: leading whitespace, optional sign, digits up to the
// first non-digit. Throws std::invalid_argument "invalid stoi argument" when
// there is no digit and std::out_of_range "stoi argument out of range".
std::int32_t parse_decimal_int32(std::string_view text);

// The targets sharing one count4 (count5 = 12 - 2 * count4), with their
// count6 values ascending: all of 0..max6, or an explicit list when the type
// names restrict them. Described rather than listed so that a huge max_faces
// costs nothing.
struct TargetBlock {
    std::int32_t count4 = 0;
    std::int32_t count5 = 0;
    std::int32_t max6 = 0;                  // range form: count6 in 0..max6
    bool listed = false;                    // explicit form: listed_count6
    std::vector<std::int32_t> listed_count6;

    std::size_t size() const;
    std::int32_t count6_at(std::size_t i) const;
    std::int32_t largest_count6() const;
    // Smallest count6 of the block that is >= bound; -1 when there is none.
    std::int32_t first_at_least(std::int64_t bound) const;
    bool contains(std::int32_t count6) const;
};

// At most seven blocks in ascending count4; expanding them block by block
// gives exactly the list of enumerate_cage_targets.
struct TargetSet {
    std::vector<TargetBlock> blocks;
};

TargetSet build_target_set(const std::set<std::int32_t>& enabled_face_sizes, std::int32_t max_faces,
                           const std::vector<std::string>& type_entries);

// The targets a state can still complete. Within a block every viability
// test is monotone in count6 (the budget grows with count6, the parity does
// not depend on it), so the viable targets of a block are always the block's
// count6 values from some smallest one on: first[b], or -1 for none.
struct ViableTargets {
    std::array<std::int32_t, 7> first{-1, -1, -1, -1, -1, -1, -1};
    bool any() const;
};

ViableTargets all_targets(const TargetSet& set);

// The targets of `from` that a state with these face counts, face size sum
// and number of open edges can still complete.
ViableTargets filter_viable(const TargetSet& set, const ViableTargets& from, const FaceCounts& counts,
                            std::int64_t face_size_sum, std::int64_t open_count);

// room[s - 4]: some viable target has more faces of size s than the state.
std::array<bool, 3> room_for_face(const TargetSet& set, const ViableTargets& viable, const FaceCounts& counts);

// The viable target whose counts equal the state's, if any.
std::optional<CageTarget> matching_target(const TargetSet& set, const ViableTargets& viable,
                                          const FaceCounts& counts);

// Positions, in the enumerated target list, of the viable targets.
std::vector<std::int32_t> expand_viable(const TargetSet& set, const ViableTargets& viable);

// The target-by-target viability filter over an explicit target list: keeps
// the positions t of `candidates` whose target has room for the state's face
// counts and whose face budget r = 4*c4 + 5*c5 + 6*c6 - sum satisfies
// r >= open_count with r - open_count even.
std::vector<std::int32_t> filter_viable_targets(const std::vector<CageTarget>& targets, const FaceCounts& counts,
                                                std::int64_t face_size_sum, std::int64_t open_count,
                                                const std::vector<std::int32_t>& candidates);

// One partial cage. Edges are numbered per search; all lists are ascending.
struct CageSearchState {
    std::vector<std::int32_t> faces;         // positions of the selected rings
    std::vector<std::int32_t> open_edges;    // edges of exactly one face
    std::vector<std::int32_t> closed_edges;  // edges of two faces
    FaceCounts face_counts{0, 0, 0};
    std::int64_t face_size_sum = 0;
    ViableTargets viable_targets;
    std::vector<std::int32_t> literal_viable;  // audited runs only
};

// Per-search tables over the selected rings, referred to by position p.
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
// numbered in ascending order. Ring centres come from ring_center.
SearchTables build_search_tables(const FrameRecord& frame, const std::vector<RingRecord>& rings,
                                 std::vector<std::int32_t> selected_ring_index);

// Audited search: keeps an exact visited set of face lists (a state already
// seen is dropped uncounted) and drives the search by the explicit target
// list and filter_viable_targets, checking the compact target set against
// them at every state.
struct SearchAudit {
    std::int64_t counted_states = 0;
    std::int64_t visited_rejections = 0;
    std::int64_t viability_mismatches = 0;
};

std::vector<CageRecord> search_cages_audited(const FrameRecord& frame, const AnalysisOptions& options,
                                             const std::vector<RingRecord>& rings,
                                             std::vector<std::string>& warnings, SearchAudit* audit);

}  // namespace zel_cpp
