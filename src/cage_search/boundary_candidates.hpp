// Which rings may be added next to a partial cage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cage_search/search_state.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Smallest minimum-image distance from the centre of ring position `ring`
// to the centre of any face; +infinity without faces. Distances that are not
// numbers never win the minimum.
double face_distance(std::int32_t ring, std::span<const std::int32_t> faces, const std::vector<Point>& ring_centers,
                     const std::optional<PeriodicBox>& box);

// Replaces `candidates` by the admissible rings of the open edge with the
// fewest of them (the lowest edge number on a tie), ascending; empty when
// some open edge has none. room[s - 4] tells whether a face of size s still
// fits some viable target. Lists longer than max_boundary_candidates are
// ranked by face_distance (ties and non-numbers by ring position), cut to the
// limit, and ranking_truncated is set.
void select_boundary_candidates(const CageSearchState& state, const SearchTables& tables,
                                const std::array<bool, 3>& room, const std::optional<PeriodicBox>& box,
                                std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                std::vector<std::int32_t>& candidates);

}  // namespace zel_cpp
