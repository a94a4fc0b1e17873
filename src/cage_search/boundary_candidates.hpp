// Which rings may be added next to a partial cage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cage_search/search_state.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Smallest minimum-image distance from the centre of ring position `ring`
// to the centre of any face; +infinity without faces. Distances that are not
// numbers never win the minimum.
double face_distance(std::int32_t ring, std::span<const std::int32_t> faces, const std::vector<Point>& ring_centers,
                     const std::optional<PeriodicBox>& box);

// Ranks candidate lists by face_distance for one walker. The smallest squared
// distance of a ring to the faces is kept per ring together with the face
// list prefix it covers, so that a ring ranked again further down the same
// branch measures only the faces added since; the square root of the
// smallest square is the smallest distance, square roots being monotone.
class BoundaryRanker {
public:
    BoundaryRanker(const SearchTables& tables, const std::optional<PeriodicBox>& box);

    // Keeps the `limit` closest of `candidates` (ties and non-numbers by ring
    // position), closest first.
    void cut(const CageSearchState& state, std::size_t limit, std::vector<std::int32_t>& candidates);

    // boundary_rings for the walker's states. A count taken earlier on the
    // same branch bounds an edge's count from above (rings and room are only
    // lost down a branch), so the edge with the lowest bound is counted first
    // and the others mostly stop early.
    void boundary_rings(const CageSearchState& state, std::uint32_t room, std::vector<std::int32_t>& candidates);

private:
    double squared_distance(const Point& to, const Point& from) const;

    const SearchTables& tables_;
    const std::optional<PeriodicBox>& box_;
    // Per ring and per edge, allocated at the first ranking and the first
    // count from ring lists.
    std::vector<std::uint64_t> covered_stamp_;  // per ring: stamp of the last face measured
    std::vector<std::int32_t> covered_count_;   // per ring: faces measured, 0 for none
    std::vector<double> nearest_squared_;       // per ring
    std::vector<std::pair<double, std::int32_t>> ranked_;
    std::vector<std::uint64_t> counted_stamp_;  // per edge: stamp of the last face when counted
    std::vector<std::int32_t> counted_faces_;   // per edge: faces then, 0 for never
    std::vector<std::int64_t> counted_value_;   // per edge
};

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

// The same with the walker's ranker; the ranker's box is the one used.
void select_boundary_candidates(const CageSearchState& state, const std::array<bool, 3>& room,
                                BoundaryRanker& ranker,
                                std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                std::vector<std::int32_t>& candidates);

// Only the most constrained open edge's admissible rings, ascending (empty
// for a dead end), without the cut.
void boundary_rings(const CageSearchState& state, const SearchTables& tables, std::uint32_t room,
                    std::vector<std::int32_t>& candidates);

}  // namespace zel_cpp
