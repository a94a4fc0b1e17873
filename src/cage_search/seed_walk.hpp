// The depth-first walk over the face sets grown from one seed ring: the
// bounded search for closed cages that search_cages runs once per seed.
//
// The walk keeps one CageSearchState and moves it: entering a state adds a
// face, leaving it removes the face again. A state is counted when it is
// entered. A closed state (no open edge) that matches a target is recorded;
// an open one is expanded by the rings of its most constrained open edge,
// first candidate first. A child is entered only if some target stays
// viable for it. The walk stops when the per-seed limit or the caller's
// budget of counted states is reached with a state still waiting.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cage_search/boundary_candidates.hpp"
#include "cage_search/search_state.hpp"
#include "core/interrupt.hpp"

namespace zel_cpp {

struct ClosedFaceSet {
    std::vector<std::int32_t> faces;  // search positions, ascending
    CageTarget target;
};

struct SeedWalkResult {
    std::int64_t counted = 0;
    bool per_seed_limit_hit = false;
    bool budget_hit = false;
    bool ranking_truncated = false;
    std::vector<ClosedFaceSet> closed;  // in the order they were found
};

// A viability policy whose admit always agrees lets the walk count a state
// without entering it.
template <class Viability>
constexpr bool admits_every_state = requires { requires Viability::admits_every_state; };

template <class Viability>
class SeedWalker {
public:
    // With `masks`, the production policy tells admissibility by them (a
    // policy that inspects the state's own bookkeeping keeps that instead).
    SeedWalker(const SearchTables& tables, const Viability& viability, const std::optional<PeriodicBox>& box,
               std::int64_t max_states_per_seed, std::int32_t max_boundary_candidates,
               const InterruptCheck* interrupt, const EdgeRingMasks* masks = nullptr)
        : tables_(tables),
          viability_(viability),
          max_states_per_seed_(max_states_per_seed),
          max_boundary_candidates_(max_boundary_candidates),
          state_(tables, !uses_masks(masks)),
          ranker_(tables, box, uses_masks(masks) ? masks : nullptr),
          poller_(interrupt) {
        for (std::int32_t p = 0; p < tables.ring_count(); ++p) {
            ++available_[tables.ring_size[p] - 4];
            edge_counts_[tables.ring_size[p] - 4] |= 1U << tables.ring_edges(p).size();
        }
        for (std::int32_t e = 0; e < tables.edge_count(); ++e) {
            longest_list_ = std::max(longest_list_, static_cast<std::int64_t>(tables.edge_rings(e).size()));
        }
    }

    // Seeds must come in ascending order; budget >= 1.
    SeedWalkResult walk(std::int32_t seed, std::int64_t budget) {
        SeedWalkResult result;
        for (std::int32_t p = state_.seed_floor(); p < seed; ++p) --available_[tables_.ring_size[p] - 4];
        state_.raise_seed_floor(seed);
        const std::int32_t size = tables_.ring_size[seed];
        FaceCounts counts{0, 0, 0};
        ++counts[size - 4];
        Viable viable = viability_.filter(viability_.all(), counts, size,
                                          static_cast<std::int64_t>(tables_.ring_edges(seed).size()));
        if (!viability_.any(viable)) return result;

        levels_.clear();
        candidates_.clear();
        state_.add_face(seed);
        bool stopped = !enter(std::move(viable), std::nullopt, budget, result);
        while (!stopped && !levels_.empty()) {
            Level& level = levels_.back();
            if (level.next == level.end) {
                candidates_.resize(level.begin);
                levels_.pop_back();
                state_.remove_last_face();
                continue;
            }
            const std::int32_t ring = candidates_[level.next++];
            const std::int32_t ring_size = tables_.ring_size[ring];
            FaceCounts child_counts = state_.face_counts();
            ++child_counts[ring_size - 4];
            const std::int64_t child_open = state_.open_count_with(ring);
            Viable child = viability_.filter(level.viable, child_counts, state_.face_size_sum() + ring_size,
                                             child_open);
            if (!viability_.any(child)) continue;
            std::optional<Growth> growth;
            if constexpr (admits_every_state<Viability>) {
                // A child that can have no child of its own, and whose
                // candidates cannot set the ranking flag, is only counted.
                growth = Growth{viability_.room(child, child_counts), false};
                growth->may_grow =
                    child_open > 0 &&
                    may_grow(child, growth->room, child_counts, state_.face_size_sum() + ring_size, child_open);
                if (child_open > 0 && !growth->may_grow && !may_rank(result, growth->room)) {
                    if (at_limit(budget, result)) break;
                    ++result.counted;
                    poller_.poll(16);
                    continue;
                }
            }
            state_.add_face(ring);
            stopped = !enter(std::move(child), growth, budget, result);
        }
        // A stop leaves the waiting states behind uncounted.
        while (!state_.faces().empty()) state_.remove_last_face();
        return result;
    }

private:
    using Viable = typename Viability::Viable;

    static bool uses_masks(const EdgeRingMasks* masks) { return masks != nullptr && admits_every_state<Viability>; }

    // A state's room per face size, and whether it may have a viable child,
    // when its parent has worked them out already.
    struct Growth {
        std::array<bool, 3> room;
        bool may_grow;
    };

    // Candidates of one expanded state: candidates_[begin, end), next to try.
    struct Level {
        std::size_t begin;
        std::size_t next;
        std::size_t end;
        Viable viable;
    };

    // Whether the walk must stop before counting one more state; sets the
    // limit flags when it must.
    bool at_limit(std::int64_t budget, SeedWalkResult& result) const {
        if (result.counted < max_states_per_seed_ && result.counted < budget) return false;
        result.per_seed_limit_hit = result.counted >= max_states_per_seed_;
        result.budget_hit = result.counted >= budget;
        return true;
    }

    // Whether some child of an open state with these counts could stay
    // viable: a face of a size that has room and rings left at or above the
    // seed, with any edge count such rings have, sharing as many edges as it
    // can (sharing more only lowers the open edges, which never makes a
    // target less reachable).
    bool may_grow(const Viable& viable, const std::array<bool, 3>& room, const FaceCounts& counts,
                  std::int64_t size_sum, std::int64_t open_count) const {
        for (std::int32_t slot = 0; slot < 3; ++slot) {
            if (!room[slot] || available_[slot] <= counts[slot]) continue;
            const std::int64_t size = slot + 4;
            FaceCounts grown = counts;
            ++grown[slot];
            for (std::int64_t edges = 0; edges <= 6; ++edges) {
                if ((edge_counts_[slot] >> edges & 1U) == 0) continue;
                const std::int64_t open = open_count + edges - 2 * std::min(edges, open_count);
                if (viability_.any(viability_.filter(viable, grown, size_sum + size, open))) return true;
            }
        }
        return false;
    }

    // Whether choosing candidates with this room could still set the walk's
    // ranking flag.
    bool may_rank(const SeedWalkResult& result, const std::array<bool, 3>& room) const {
        // A list holds the open edge's own face besides its candidates.
        return !result.ranking_truncated && longest_list_ - 1 > max_boundary_candidates_ &&
               (room[0] || room[1] || room[2]);
    }

    // The state just reached by its last face: counted, then recorded or
    // expanded. False when a limit stops the walk instead.
    bool enter(Viable viable, const std::optional<Growth>& growth, std::int64_t budget, SeedWalkResult& result) {
        if (at_limit(budget, result)) return false;
        if (!viability_.admit(state_)) {
            state_.remove_last_face();
            return true;
        }
        ++result.counted;
        poller_.poll(16);

        if (state_.open_count() == 0) {
            if (std::optional<CageTarget> target = viability_.match(viable, state_.face_counts())) {
                ClosedFaceSet& closed = result.closed.emplace_back();
                closed.faces.assign(state_.faces().begin(), state_.faces().end());
                std::sort(closed.faces.begin(), closed.faces.end());
                closed.target = std::move(*target);
            }
            state_.remove_last_face();
            return true;
        }
        const std::array<bool, 3> room = growth ? growth->room : viability_.room(viable, state_.face_counts());
        if constexpr (admits_every_state<Viability>) {
            // Without a viable child only the ranking flag is left to find.
            const bool grows = growth ? growth->may_grow
                                      : may_grow(viable, room, state_.face_counts(), state_.face_size_sum(),
                                                 state_.open_count());
            if (!grows) {
                if (may_rank(result, room)) {
                    ranker_.boundary_rings(state_, room_mask(room), scratch_);
                    if (scratch_.size() > static_cast<std::size_t>(std::max(max_boundary_candidates_, 0))) {
                        result.ranking_truncated = true;
                    }
                }
                state_.remove_last_face();
                return true;
            }
        }
        select_boundary_candidates(state_, room, ranker_, max_boundary_candidates_, result.ranking_truncated,
                                   scratch_);
        if (scratch_.empty()) {
            state_.remove_last_face();
            return true;
        }
        const std::size_t begin = candidates_.size();
        candidates_.insert(candidates_.end(), scratch_.begin(), scratch_.end());
        levels_.push_back(Level{begin, begin, candidates_.size(), std::move(viable)});
        return true;
    }

    const SearchTables& tables_;
    const Viability& viability_;
    std::int64_t max_states_per_seed_;
    std::int32_t max_boundary_candidates_;
    CageSearchState state_;
    BoundaryRanker ranker_;
    InterruptPoller poller_;
    std::vector<Level> levels_;
    std::vector<std::int32_t> candidates_;  // the levels' candidate lists, stacked
    std::vector<std::int32_t> scratch_;
    std::array<std::int64_t, 3> available_{0, 0, 0};  // rings per size slot at or above the seed
    std::array<std::uint32_t, 3> edge_counts_{0, 0, 0};  // per size slot: bit k set when some ring has k edges
    std::int64_t longest_list_ = 0;                    // rings through one edge, at most
};

}  // namespace zel_cpp
