#include "cage_search/boundary_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/point_math.hpp"

namespace zel_cpp {

namespace {

// Ascending distance, distances that are not numbers after all others, ties
// by ring position: a strict weak order whatever the coordinates hold.
bool closer(const std::pair<double, std::int32_t>& a, const std::pair<double, std::int32_t>& b) {
    const bool a_nan = std::isnan(a.first);
    const bool b_nan = std::isnan(b.first);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
}

}  // namespace

double face_distance(std::int32_t ring, std::span<const std::int32_t> faces, const std::vector<Point>& ring_centers,
                     const std::optional<PeriodicBox>& box) {
    double best = std::numeric_limits<double>::infinity();
    const Point& from = ring_centers[ring];
    for (const std::int32_t f : faces) {
        const double length = distance(ring_centers[f], from, box);
        if (length < best) best = length;
    }
    return best;
}

void select_boundary_candidates(const CageSearchState& state, const SearchTables& tables,
                                const std::array<bool, 3>& room, const std::optional<PeriodicBox>& box,
                                std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                std::vector<std::int32_t>& candidates) {
    candidates.clear();
    // The most constrained open edge; an open edge that nothing can close
    // makes the state a dead end.
    std::int32_t best_edge = -1;
    std::int64_t best_count = 0;
    for (const std::int32_t e : state.open_edges()) {
        const std::int64_t count = state.admissible_through(e, room);
        if (count == 0) return;
        if (best_edge < 0 || count < best_count || (count == best_count && e < best_edge)) {
            best_edge = e;
            best_count = count;
        }
    }
    if (best_edge < 0) return;
    for (const std::int32_t d : tables.edge_rings(best_edge)) {
        if (state.admissible(d) && room[tables.ring_size[d] - 4]) candidates.push_back(d);
    }

    const auto limit = static_cast<std::size_t>(std::max(max_boundary_candidates, 0));
    if (candidates.size() <= limit) return;
    ranking_truncated = true;
    std::vector<std::pair<double, std::int32_t>> ranked;
    ranked.reserve(candidates.size());
    for (const std::int32_t d : candidates) {
        ranked.emplace_back(face_distance(d, state.faces(), tables.ring_centers, box), d);
    }
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end(), closer);
    candidates.resize(limit);
    for (std::size_t i = 0; i < limit; ++i) candidates[i] = ranked[i].second;
}

}  // namespace zel_cpp
