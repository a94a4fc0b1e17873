// Which rings may be added next to a partial cage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cage_search/search_internal.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Smallest minimum-image distance from the centre of ring position `ring`
// to the centre of any face; +infinity without faces. Distances that are not
// numbers never win the minimum.
double face_distance(std::int32_t ring, std::span<const std::int32_t> faces, const std::vector<Point>& ring_centers,
                     const std::optional<PeriodicBox>& box);

// Per-search marks of the current state's faces and closed edges, so that the
// admissibility tests are lookups. Stamped, so nothing needs clearing.
class CandidateMarks {
public:
    void mark(const CageSearchState& state, const SearchTables& tables);
    bool is_face(std::int32_t ring) const { return face_stamp_[ring] == stamp_; }
    bool is_closed(std::int32_t edge) const { return closed_stamp_[edge] == stamp_; }

private:
    std::vector<std::uint32_t> face_stamp_;
    std::vector<std::uint32_t> closed_stamp_;
    std::uint32_t stamp_ = 0;
};

// The admissible rings of the open edge with the fewest of them (the lowest
// edge number on a tie), ascending; empty when some open edge has none.
// Lists longer than max_boundary_candidates are ranked by face_distance
// (ties and non-numbers by ring position), cut to the limit, and
// ranking_truncated is set. room[s - 4] tells whether a face of size s still
// fits some viable target. Throws std::logic_error "cage face size is
// outside 4/5/6".
std::vector<std::int32_t> select_boundary_candidates(const CageSearchState& state, std::int32_t seed,
                                                     const SearchTables& tables, const std::array<bool, 3>& room,
                                                     const std::optional<PeriodicBox>& box,
                                                     std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                                     CandidateMarks& marks);

}  // namespace zel_cpp
