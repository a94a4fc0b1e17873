// The viability policy of the walk: which targets a state can still
// complete, which face sizes still fit one of them, and which target a
// closed state matches. The search uses the compact target set; the native
// tests plug in an audited policy that cross-checks it against the
// enumerated target list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "cage_search/search_state.hpp"
#include "cage_search/target_set.hpp"

namespace zel_cpp {

struct CompactViability {
    using Viable = ViableTargets;

    const TargetSet& targets;

    Viable all() const { return all_targets(targets); }
    Viable filter(const Viable& from, const FaceCounts& counts, std::int64_t face_size_sum,
                  std::int64_t open_count) const {
        return filter_viable(targets, from, counts, face_size_sum, open_count);
    }
    bool any(const Viable& viable) const { return viable.any(); }
    std::array<bool, 3> room(const Viable& viable, const FaceCounts& counts) const {
        return room_for_face(targets, viable, counts);
    }
    std::optional<CageTarget> match(const Viable& viable, const FaceCounts& counts) const {
        return matching_target(targets, viable, counts);
    }
    // Whether a state about to be counted is new. Candidates of a state all
    // close one of its open edges, which stays closed below each child, so
    // two children's subtrees never share a face set; face sets grow along a
    // branch, and seeds differ in their smallest face. No face set is reached
    // twice, so the production search needs no visited set.
    bool admit(const CageSearchState&) const { return true; }
    // So the walk may count a state without entering it.
    static constexpr bool admits_every_state = true;
};

}  // namespace zel_cpp
