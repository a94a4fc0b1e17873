#include "cage_search/boundary_candidates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/point_math.hpp"

namespace zel_cpp {

namespace {

// Set bits of a word. Without the popcnt instruction std::popcount is a
// library call; the inline bit count is cheaper than that call.
inline std::int64_t bit_count(std::uint64_t x) {
#if defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__))
    return std::popcount(x);
#else
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<std::int64_t>((x * 0x0101010101010101ULL) >> 56);
#endif
}

// A distance as an unsigned key in the ranking order: for distances of zero
// or more (the square root of a sum of squares) the bit patterns ascend with
// the values, and every value that is not a number ranks after all others
// and equal to each other, so that ties among them go by ring position.
std::uint64_t distance_key(double distance) {
    if (std::isnan(distance)) return ~std::uint64_t{0};
    if (distance == 0.0) return 0;
    return std::bit_cast<std::uint64_t>(distance);
}

// Calls apply with the pair row of (e, x) for every edge x that shares a ring
// with e and is set in `closed`: the rings through both edges.
template <class Apply>
void for_each_closed_pair(const EdgeRingMasks& m, std::int32_t e, const std::uint64_t* closed, Apply&& apply) {
    const std::span<const std::uint64_t> near = m.neighbour_row(e);
    for (std::int32_t r = 0; r < m.row_words; ++r) {
        std::uint64_t bits = near[r] & closed[r];
        while (bits != 0) {
            const std::int32_t x = 64 * r + std::countr_zero(bits);
            bits &= bits - 1;
            apply(m.pair(e, x));
        }
    }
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

BoundaryRanker::BoundaryRanker(const SearchTables& tables, const std::optional<PeriodicBox>& box,
                               const EdgeRingMasks* masks)
    : tables_(tables), box_(box), masks_(masks) {}

void BoundaryRanker::base_mask(std::int32_t e, std::int32_t face, std::uint64_t* out) const {
    const EdgeRingMasks& m = *masks_;
    const std::int32_t words = m.words(e);
    const auto length = static_cast<std::int32_t>(tables_.edge_rings(e).size());
    const std::int32_t below = below_[e];
    // Bits [below, length): the rings of the list at or above the floor.
    for (std::int32_t w = 0; w < words; ++w) {
        const std::int32_t lo = std::max(below - 64 * w, 0);
        const std::int32_t hi = std::min(length - 64 * w, 64);
        std::uint64_t word = 0;
        if (lo < hi) {
            word = (hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1) & ~((std::uint64_t{1} << lo) - 1);
        }
        out[w] = word;
    }
    for (std::int32_t k = tables_.ring_edge_offsets[face]; k < tables_.ring_edge_offsets[face + 1]; ++k) {
        if (tables_.ring_edge_list[k] != e) continue;
        const std::int32_t j = m.local_of[k];
        out[j / 64] &= ~(std::uint64_t{1} << (j % 64));
    }
}

void BoundaryRanker::closed_through(std::int32_t e, const std::uint64_t* closed, std::uint64_t* out) const {
    const EdgeRingMasks& m = *masks_;
    const std::int32_t words = m.words(e);
    for (std::int32_t w = 0; w < words; ++w) out[w] = 0;
    for_each_closed_pair(m, e, closed, [&](const std::uint64_t* through) {
        for (std::int32_t w = 0; w < words; ++w) out[w] |= through[w];
    });
}

void BoundaryRanker::fresh_mask(std::int32_t e, std::int32_t face, const std::uint64_t* closed,
                                std::uint64_t* out) const {
    const EdgeRingMasks& m = *masks_;
    base_mask(e, face, out);
    const std::int32_t words = m.words(e);
    for_each_closed_pair(m, e, closed, [&](const std::uint64_t* through) {
        for (std::int32_t w = 0; w < words; ++w) out[w] &= ~through[w];
    });
}

void BoundaryRanker::build_frame(const CageSearchState& state) {
    const EdgeRingMasks& m = *masks_;
    const std::span<const std::int32_t> faces = state.faces();
    const std::span<const std::uint64_t> stamps = state.face_stamps();
    const std::size_t n = faces.size();
    const auto rows = static_cast<std::size_t>(m.row_words);
    if (frame_stamp_.size() < n + 1) {
        frame_stamp_.resize(n + 1, 0);
        frame_made_.resize(n + 1, 0);
        entry_begin_.resize(n + 1, 0);
        entry_end_.resize(n + 1, 0);
        word_end_.resize(n + 1, 0);
        frame_closed_.resize((n + 1) * rows, 0);
        frame_newly_.resize((n + 1) * 6, 0);
        frame_newly_count_.resize(n + 1, -1);
    }
    const bool derive = n >= 2 && frame_made_[n - 1] != 0 && frame_stamp_[n - 1] == stamps[n - 2];
    if (!derive) {
        // Frames of shallower depths are not followed any more.
        std::fill(frame_made_.begin(), frame_made_.end(), 0);
    }
    const std::size_t entry_begin = derive ? entry_end_[n - 1] : 0;
    const std::size_t word_begin = derive ? word_end_[n - 1] : 0;
    std::size_t widest = 0;
    for (const std::int32_t e : state.open_edges()) widest += static_cast<std::size_t>(m.words(e));
    if (frame_entries_.size() < entry_begin + state.open_edges().size()) {
        frame_entries_.resize(entry_begin + state.open_edges().size());
    }
    if (frame_words_.size() < word_begin + widest) frame_words_.resize(word_begin + widest);
    std::uint64_t* const closed = frame_closed_.data() + n * rows;
    const std::int32_t last = faces[n - 1];
    std::size_t entry = entry_begin;
    std::size_t word = word_begin;
    const auto add_entry = [&](std::int32_t e) {
        frame_entries_[entry++] = MaskEntry{e, static_cast<std::int32_t>(word)};
        word += static_cast<std::size_t>(m.words(e));
    };
    if (derive) {
        const std::uint64_t* const parent_closed = frame_closed_.data() + (n - 1) * rows;
        std::copy(parent_closed, parent_closed + rows, closed);
        std::array<std::int32_t, 6> newly{};
        std::size_t newly_count = 0;
        for (const std::int32_t e : tables_.ring_edges(last)) {
            if (!state.is_closed(e)) continue;
            closed[e / 64] |= std::uint64_t{1} << (e % 64);
            newly[newly_count++] = e;
        }
        std::copy(newly.begin(), newly.end(), frame_newly_.begin() + static_cast<std::ptrdiff_t>(n * 6));
        frame_newly_count_[n] = static_cast<std::int32_t>(newly_count);
        // Edges open before and after the new face lose the rings through
        // the edges it closed.
        for (std::size_t i = entry_begin_[n - 1]; i < entry_end_[n - 1]; ++i) {
            const MaskEntry from = frame_entries_[i];
            if (state.is_closed(from.edge)) continue;
            const std::int32_t words = m.words(from.edge);
            std::uint64_t* const out = frame_words_.data() + word;
            const std::uint64_t* const in = frame_words_.data() + from.offset;
            for (std::int32_t w = 0; w < words; ++w) out[w] = in[w];
            for (std::size_t k = 0; k < newly_count; ++k) {
                const std::uint64_t* const through = m.pair(from.edge, newly[k]);
                for (std::int32_t w = 0; w < words; ++w) out[w] &= ~through[w];
            }
            add_entry(from.edge);
        }
        if (blocked_depth_.empty()) {
            blocked_depth_.assign(static_cast<std::size_t>(m.edge_count), 0);
            blocked_stamp_.assign(static_cast<std::size_t>(m.edge_count), 0);
            blocked_words_.assign(static_cast<std::size_t>(m.total_words()), 0);
        }
        const auto parent = static_cast<std::int32_t>(n - 1);
        for (const std::int32_t e : tables_.ring_edges(last)) {
            if (!state.is_open(e)) continue;
            // The rings through e that hold an edge closed in the parent:
            // kept per edge for the state it was taken at, so that siblings
            // opening the same edge, and states below, add only the edges
            // closed since.
            const std::int32_t words = m.words(e);
            std::uint64_t* const kept = blocked_words_.data() + m.word_offset[e];
            const std::int32_t at = blocked_depth_[e];
            bool follows = at >= 1 && at <= parent && parent - at <= max_catch_up && stamps[at - 1] == blocked_stamp_[e];
            for (std::int32_t k = at + 1; follows && k <= parent; ++k) follows = frame_newly_count_[k] >= 0;
            if (follows) {
                for (std::int32_t k = at + 1; k <= parent; ++k) {
                    for (std::int32_t i = 0; i < frame_newly_count_[k]; ++i) {
                        const std::uint64_t* const through = m.pair(e, frame_newly_[static_cast<std::size_t>(k) * 6 + i]);
                        for (std::int32_t w = 0; w < words; ++w) kept[w] |= through[w];
                    }
                }
            } else {
                closed_through(e, parent_closed, kept);
            }
            blocked_depth_[e] = parent;
            blocked_stamp_[e] = stamps[parent - 1];
            std::uint64_t* const out = frame_words_.data() + word;
            base_mask(e, last, out);
            for (std::int32_t w = 0; w < words; ++w) out[w] &= ~kept[w];
            for (std::size_t k = 0; k < newly_count; ++k) {
                const std::uint64_t* const through = m.pair(e, newly[k]);
                for (std::int32_t w = 0; w < words; ++w) out[w] &= ~through[w];
            }
            add_entry(e);
        }
    } else {
        frame_newly_count_[n] = -1;
        // From scratch: the closed edges of all faces, and each open edge
        // with the one face that holds it.
        std::fill(closed, closed + rows, 0);
        for (const std::int32_t f : faces) {
            for (const std::int32_t e : tables_.ring_edges(f)) {
                if (state.is_closed(e)) closed[e / 64] |= std::uint64_t{1} << (e % 64);
            }
        }
        for (const std::int32_t f : faces) {
            for (const std::int32_t e : tables_.ring_edges(f)) {
                if (!state.is_open(e)) continue;
                fresh_mask(e, f, closed, frame_words_.data() + word);
                add_entry(e);
            }
        }
    }
    frame_stamp_[n] = stamps[n - 1];
    frame_made_[n] = 1;
    entry_begin_[n] = entry_begin;
    entry_end_[n] = entry;
    word_end_[n] = word;
    // Deeper frames belonged to another branch.
    for (std::size_t d = n + 1; d < frame_made_.size(); ++d) frame_made_[d] = 0;
}

void BoundaryRanker::masked_boundary_rings(const CageSearchState& state, std::uint32_t room,
                                           std::vector<std::int32_t>& candidates) {
    const EdgeRingMasks& m = *masks_;
    if (below_.empty()) below_.assign(static_cast<std::size_t>(m.edge_count), 0);
    for (; floor_ < state.seed_floor(); ++floor_) {
        for (const std::int32_t e : tables_.ring_edges(floor_)) ++below_[e];
    }
    build_frame(state);
    const std::size_t n = state.faces().size();
    // The fewest admissible rings with room, the lowest edge number on a
    // tie; an edge with none makes the state a dead end.
    std::int32_t best_edge = -1;
    std::int32_t best_offset = 0;
    std::int64_t best_count = 0;
    for (std::size_t i = entry_begin_[n]; i < entry_end_[n]; ++i) {
        const MaskEntry entry = frame_entries_[i];
        const std::int32_t words = m.words(entry.edge);
        const std::uint64_t* const admissible = frame_words_.data() + entry.offset;
        const std::uint64_t* const sized = m.room(room, entry.edge);
        std::int64_t count = 0;
        for (std::int32_t w = 0; w < words; ++w) count += bit_count(admissible[w] & sized[w]);
        if (count == 0) return;
        if (best_edge < 0 || count < best_count || (count == best_count && entry.edge < best_edge)) {
            best_edge = entry.edge;
            best_offset = entry.offset;
            best_count = count;
        }
    }
    if (best_edge < 0) return;
    const std::span<const std::int32_t> rings = tables_.edge_rings(best_edge);
    const std::uint64_t* const admissible = frame_words_.data() + best_offset;
    const std::uint64_t* const sized = m.room(room, best_edge);
    for (std::int32_t w = 0; w < m.words(best_edge); ++w) {
        std::uint64_t bits = admissible[w] & sized[w];
        while (bits != 0) {
            candidates.push_back(rings[static_cast<std::size_t>(64 * w + std::countr_zero(bits))]);
            bits &= bits - 1;
        }
    }
}

void BoundaryRanker::boundary_rings(const CageSearchState& state, std::uint32_t room,
                                    std::vector<std::int32_t>& candidates) {
    if (masks_ != nullptr) {
        candidates.clear();
        if (!state.open_edges().empty()) masked_boundary_rings(state, room, candidates);
        return;
    }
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
    if (prefix_top_.empty()) {
        // As many depths as fit a few megabytes, at most prefix_depth_cap.
        const std::size_t rings = std::max<std::size_t>(static_cast<std::size_t>(tables_.ring_count()), 1);
        prefix_depth_ = static_cast<std::int32_t>(
            std::clamp<std::size_t>(prefix_bytes / (rings * sizeof(PrefixNearest)), 1, prefix_depth_cap));
        prefix_top_.assign(static_cast<std::size_t>(tables_.ring_count()), 0);
        prefix_.resize(static_cast<std::size_t>(tables_.ring_count()) * static_cast<std::size_t>(prefix_depth_));
    }
    // The faces' centres coordinate by coordinate, so that the distances to
    // one candidate are a plain loop.
    face_x_.resize(faces.size());
    face_y_.resize(faces.size());
    face_z_.resize(faces.size());
    for (std::size_t k = 0; k < faces.size(); ++k) {
        const Point& c = tables_.ring_centers[faces[k]];
        face_x_[k] = c[0];
        face_y_[k] = c[1];
        face_z_[k] = c[2];
    }
    const bool plain = !box_.has_value();
    const bool orthorhombic = box_.has_value() && !box_->triclinic;
    ranked_.resize(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::int32_t d = candidates[i];
        // The longest face list prefix of this branch measured for d before.
        PrefixNearest* const kept_prefix =
            prefix_.data() + static_cast<std::size_t>(d) * static_cast<std::size_t>(prefix_depth_);
        std::int32_t from = std::min({prefix_top_[d], face_count, prefix_depth_});
        while (from > 0 && kept_prefix[from - 1].stamp != stamps[from - 1]) --from;
        double best = from > 0 ? kept_prefix[from - 1].nearest : std::numeric_limits<double>::infinity();
        const std::int32_t first = from;
        const Point& center = tables_.ring_centers[d];
        if (plain || orthorhombic) {
            // The steps and the sum of squares of squared_distance, term by
            // term in the same order.
            const std::array<bool, 3> wrap = orthorhombic ? box_->periodic : std::array<bool, 3>{false, false, false};
            const std::array<double, 3> length =
                orthorhombic ? box_->lengths : std::array<double, 3>{1.0, 1.0, 1.0};
            const auto squared_to = [&](std::int32_t k) {
                double dx = center[0] - face_x_[k];
                double dy = center[1] - face_y_[k];
                double dz = center[2] - face_z_[k];
                if (!plain) {
                    if (wrap[0]) dx = dx - std::nearbyint(dx / length[0]) * length[0];
                    if (wrap[1]) dy = dy - std::nearbyint(dy / length[1]) * length[1];
                    if (wrap[2]) dz = dz - std::nearbyint(dz / length[2]) * length[2];
                }
                return dx * dx + dy * dy + dz * dz;
            };
            for (std::int32_t k = from; k < face_count; ++k) {
                const double squared = squared_to(k);
                best = squared < best ? squared : best;
                if (k < prefix_depth_) kept_prefix[k] = PrefixNearest{best, stamps[k]};
            }
        } else {
            for (std::int32_t k = from; k < face_count; ++k) {
                const double squared = squared_distance(center, tables_.ring_centers[faces[k]]);
                if (squared < best) best = squared;
                if (k < prefix_depth_) kept_prefix[k] = PrefixNearest{best, stamps[k]};
            }
        }
        // Entries from `first` on now follow this branch; deeper ones
        // belonged to another.
        if (face_count > first) prefix_top_[d] = std::min(face_count, prefix_depth_);
        ranked_[i] = RankKey{distance_key(std::sqrt(best)), d};
    }
    // The `limit` smallest keys, ascending, by insertion: lists are short
    // and keys distinct (positions are).
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ranked_.size(); ++i) {
        const RankKey key = ranked_[i];
        if (kept == limit && !(key < ranked_[kept - 1])) continue;
        std::size_t at = kept < limit ? kept++ : kept - 1;
        while (at > 0 && key < ranked_[at - 1]) {
            ranked_[at] = ranked_[at - 1];
            --at;
        }
        ranked_[at] = key;
    }
    candidates.resize(limit);
    for (std::size_t i = 0; i < limit; ++i) candidates[i] = ranked_[i].ring;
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
