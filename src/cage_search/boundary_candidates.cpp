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

BoundaryRanker::BoundaryRanker(const SearchTables& tables, const std::optional<PeriodicBox>& box)
    : tables_(tables), box_(box) {}

void BoundaryRanker::boundary_rings(const CageSearchState& state, std::uint32_t room,
                                    std::vector<std::int32_t>& candidates) {
    if (state.keeps_counts()) {
        zel_cpp::boundary_rings(state, tables_, room, candidates);
        return;
    }
    candidates.clear();
    const std::span<const std::int32_t> open = state.open_edges();
    if (open.empty()) return;
    // Allocated at the first use, so that walks on frames that keep their
    // counts never pay for it.
    if (counted_faces_.empty()) {
        counted_stamp_.assign(static_cast<std::size_t>(tables_.edge_count()), 0);
        counted_faces_.assign(static_cast<std::size_t>(tables_.edge_count()), 0);
        counted_value_.assign(static_cast<std::size_t>(tables_.edge_count()), 0);
    }
    const std::span<const std::uint64_t> stamps = state.face_stamps();
    const auto face_count = static_cast<std::int32_t>(stamps.size());
    const auto bound = [&](std::int32_t e) -> std::int64_t {
        const std::int32_t faces = counted_faces_[e];
        if (faces > 0 && faces <= face_count && stamps[faces - 1] == counted_stamp_[e]) return counted_value_[e];
        return tables_.edge_ring_offsets[e + 1] - tables_.edge_ring_offsets[e];
    };
    const auto remember = [&](std::int32_t e, std::int64_t count) {
        counted_faces_[e] = face_count;
        counted_stamp_[e] = stamps[face_count - 1];
        counted_value_[e] = count;
    };
    std::int32_t best_edge = open[0];
    std::int64_t lowest = bound(best_edge);
    for (const std::int32_t e : open) {
        const std::int64_t b = bound(e);
        if (b < lowest) {
            lowest = b;
            best_edge = e;
        }
    }
    std::int64_t best_count = state.count_through(best_edge, room, std::numeric_limits<std::int64_t>::max());
    if (best_count == 0) return;
    remember(best_edge, best_count);
    for (const std::int32_t e : open) {
        if (e == best_edge) continue;
        // A lower edge number wins a tie.
        const std::int64_t stop = e < best_edge ? best_count : best_count - 1;
        const std::int64_t count = state.count_through(e, room, stop);
        if (count == 0) return;
        if (count <= stop) {
            best_edge = e;
            best_count = count;
            remember(e, count);
        }
    }
    for (const std::int32_t d : tables_.edge_rings(best_edge)) {
        if (state.admissible_in(d, room)) candidates.push_back(d);
    }
}

// dot(d, d) of the step that distance(from, to, box) takes the norm of, so
// that its square root is that distance exactly.
double BoundaryRanker::squared_distance(const Point& to, const Point& from) const {
    Point d = sub(to, from);
    if (box_) {
        const PeriodicBox& box = *box_;
        if (box.triclinic) {
            d = minimum_image(d, box_);
        } else {
            for (int axis = 0; axis < 3; ++axis) {
                if (!box.periodic[axis]) continue;
                const double length = box.lengths[axis];
                d[axis] = d[axis] - std::nearbyint(d[axis] / length) * length;
            }
        }
    }
    return dot(d, d);
}

void BoundaryRanker::cut(const CageSearchState& state, std::size_t limit, std::vector<std::int32_t>& candidates) {
    const std::span<const std::int32_t> faces = state.faces();
    const std::span<const std::uint64_t> stamps = state.face_stamps();
    const auto face_count = static_cast<std::int32_t>(faces.size());
    if (covered_count_.empty()) {
        covered_stamp_.assign(static_cast<std::size_t>(tables_.ring_count()), 0);
        covered_count_.assign(static_cast<std::size_t>(tables_.ring_count()), 0);
        nearest_squared_.assign(static_cast<std::size_t>(tables_.ring_count()), 0.0);
    }
    ranked_.clear();
    for (const std::int32_t d : candidates) {
        std::int32_t from = covered_count_[d];
        double best = nearest_squared_[d];
        if (from == 0 || from > face_count || stamps[from - 1] != covered_stamp_[d]) {
            from = 0;
            best = std::numeric_limits<double>::infinity();
        }
        const Point& center = tables_.ring_centers[d];
        for (std::int32_t k = from; k < face_count; ++k) {
            const double squared = squared_distance(center, tables_.ring_centers[faces[k]]);
            if (squared < best) best = squared;
        }
        if (face_count > 0) {
            covered_count_[d] = face_count;
            covered_stamp_[d] = stamps[face_count - 1];
            nearest_squared_[d] = best;
        }
        ranked_.emplace_back(std::sqrt(best), d);
    }
    std::partial_sort(ranked_.begin(), ranked_.begin() + static_cast<std::ptrdiff_t>(limit), ranked_.end(), closer);
    candidates.resize(limit);
    for (std::size_t i = 0; i < limit; ++i) candidates[i] = ranked_[i].second;
}

void boundary_rings(const CageSearchState& state, const SearchTables& tables, std::uint32_t room,
                    std::vector<std::int32_t>& candidates) {
    candidates.clear();
    // The most constrained open edge; an open edge that nothing can close
    // makes the state a dead end. Counting an edge stops as soon as it cannot
    // win any more.
    std::int32_t best_edge = -1;
    std::int64_t best_count = 0;
    for (const std::int32_t e : state.open_edges()) {
        // A lower edge number wins a tie.
        const std::int64_t stop = best_edge < 0 ? std::numeric_limits<std::int64_t>::max()
                                                : (e < best_edge ? best_count : best_count - 1);
        const std::int64_t count = state.count_through(e, room, stop);
        if (count == 0) return;
        if (count <= stop) {
            best_edge = e;
            best_count = count;
        }
    }
    if (best_edge < 0) return;
    for (const std::int32_t d : tables.edge_rings(best_edge)) {
        if (state.admissible_in(d, room)) candidates.push_back(d);
    }
}

void select_boundary_candidates(const CageSearchState& state, const std::array<bool, 3>& room,
                                BoundaryRanker& ranker,
                                std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                std::vector<std::int32_t>& candidates) {
    ranker.boundary_rings(state, room_mask(room), candidates);
    const auto limit = static_cast<std::size_t>(std::max(max_boundary_candidates, 0));
    if (candidates.size() <= limit) return;
    ranking_truncated = true;
    ranker.cut(state, limit, candidates);
}

void select_boundary_candidates(const CageSearchState& state, const SearchTables& tables,
                                const std::array<bool, 3>& room, const std::optional<PeriodicBox>& box,
                                std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                std::vector<std::int32_t>& candidates) {
    BoundaryRanker ranker(tables, box);
    select_boundary_candidates(state, room, ranker, max_boundary_candidates, ranking_truncated, candidates);
}

}  // namespace zel_cpp
