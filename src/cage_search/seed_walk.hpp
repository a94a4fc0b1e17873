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

template <class Viability>
class SeedWalker {
public:
    SeedWalker(const SearchTables& tables, const Viability& viability, const std::optional<PeriodicBox>& box,
               std::int64_t max_states_per_seed, std::int32_t max_boundary_candidates,
               const InterruptCheck* interrupt)
        : tables_(tables),
          viability_(viability),
          box_(box),
          max_states_per_seed_(max_states_per_seed),
          max_boundary_candidates_(max_boundary_candidates),
          state_(tables),
          poller_(interrupt) {}

    // Seeds must come in ascending order; budget >= 1.
    SeedWalkResult walk(std::int32_t seed, std::int64_t budget) {
        SeedWalkResult result;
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
        bool stopped = !enter(std::move(viable), budget, result);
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
            Viable child = viability_.filter(level.viable, child_counts, state_.face_size_sum() + ring_size,
                                             state_.open_count_with(ring));
            if (!viability_.any(child)) continue;
            state_.add_face(ring);
            stopped = !enter(std::move(child), budget, result);
        }
        // A stop leaves the waiting states behind uncounted.
        while (!state_.faces().empty()) state_.remove_last_face();
        return result;
    }

private:
    using Viable = typename Viability::Viable;

    // Candidates of one expanded state: candidates_[begin, end), next to try.
    struct Level {
        std::size_t begin;
        std::size_t next;
        std::size_t end;
        Viable viable;
    };

    // The state just reached by its last face: counted, then recorded or
    // expanded. False when a limit stops the walk instead.
    bool enter(Viable viable, std::int64_t budget, SeedWalkResult& result) {
        if (result.counted >= max_states_per_seed_ || result.counted >= budget) {
            result.per_seed_limit_hit = result.counted >= max_states_per_seed_;
            result.budget_hit = result.counted >= budget;
            return false;
        }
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
        select_boundary_candidates(state_, tables_, viability_.room(viable, state_.face_counts()), box_,
                                   max_boundary_candidates_, result.ranking_truncated, scratch_);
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
    const std::optional<PeriodicBox>& box_;
    std::int64_t max_states_per_seed_;
    std::int32_t max_boundary_candidates_;
    CageSearchState state_;
    InterruptPoller poller_;
    std::vector<Level> levels_;
    std::vector<std::int32_t> candidates_;  // the levels' candidate lists, stacked
    std::vector<std::int32_t> scratch_;
};

}  // namespace zel_cpp
