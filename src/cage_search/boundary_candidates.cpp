#include "cage_search/boundary_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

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

void CandidateMarks::mark(const CageSearchState& state, const SearchTables& tables) {
    face_stamp_.resize(tables.ring_size.size(), 0);
    closed_stamp_.resize(static_cast<std::size_t>(tables.edge_count()), 0);
    if (++stamp_ == 0) {
        std::fill(face_stamp_.begin(), face_stamp_.end(), 0);
        std::fill(closed_stamp_.begin(), closed_stamp_.end(), 0);
        stamp_ = 1;
    }
    for (const std::int32_t f : state.faces) face_stamp_[f] = stamp_;
    for (const std::int32_t e : state.closed_edges) closed_stamp_[e] = stamp_;
}

double face_distance(std::int32_t ring, std::span<const std::int32_t> faces, const std::vector<Point>& ring_centers,
                     const std::optional<PeriodicBox>& box) {
    double best = std::numeric_limits<double>::infinity();
    const Point& from = ring_centers[ring];
    for (const std::int32_t f : faces) {
        const Point& to = ring_centers[f];
        const Point d = minimum_image({from[0] - to[0], from[1] - to[1], from[2] - to[2]}, box);
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (length < best) best = length;
    }
    return best;
}

std::vector<std::int32_t> select_boundary_candidates(const CageSearchState& state, std::int32_t seed,
                                                     const SearchTables& tables, const std::array<bool, 3>& room,
                                                     const std::optional<PeriodicBox>& box,
                                                     std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                                     CandidateMarks& marks) {
    marks.mark(state, tables);
    const auto closes_no_closed_edge = [&](std::int32_t ring) {
        const auto edges = tables.ring_edges(ring);
        return std::none_of(edges.begin(), edges.end(), [&](std::int32_t e) { return marks.is_closed(e); });
    };
    const std::int32_t edge_count = tables.edge_count();
    bool found = false;
    std::vector<std::int32_t> best;
    std::vector<std::int32_t> candidates;
    for (const std::int32_t e : state.open_edges) {
        if (e < 0 || e >= edge_count) continue;
        candidates.clear();
        for (const std::int32_t d : tables.edge_rings(e)) {
            if (d < seed) continue;
            if (marks.is_face(d)) continue;
            if (!closes_no_closed_edge(d)) continue;
            const std::int32_t size = tables.ring_size[d];
            if (size < 4 || size > 6) throw std::logic_error("cage face size is outside 4/5/6");
            if (!room[size - 4]) continue;
            candidates.push_back(d);
            // As long as an earlier edge's list: this edge can no longer win.
            if (found && candidates.size() == best.size()) break;
        }
        // An open edge that nothing can close makes the state a dead end.
        if (candidates.empty()) return {};
        if (!found || candidates.size() < best.size()) {
            std::swap(best, candidates);
            found = true;
        }
    }
    if (!found) return {};

    const auto limit = static_cast<std::size_t>(std::max(max_boundary_candidates, 0));
    if (best.size() > limit) {
        ranking_truncated = true;
        std::vector<std::pair<double, std::int32_t>> ranked;
        ranked.reserve(best.size());
        for (const std::int32_t d : best) ranked.emplace_back(face_distance(d, state.faces, tables.ring_centers, box), d);
        std::sort(ranked.begin(), ranked.end(), closer);
        best.resize(limit);
        for (std::size_t i = 0; i < limit; ++i) best[i] = ranked[i].second;
    }
    return best;
}

}  // namespace zel_cpp
