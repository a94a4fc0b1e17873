// The cage search with an audited viability policy, for the native tests:
// viability is decided target by target over the enumerated target list and
// compared with the compact target set at every decision, an exact visited
// set of face sets drops any state reached twice, and the walk's incremental
// bookkeeping is recomputed from the faces of every counted state.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cage_search/cage_search.hpp"
#include "cage_search/search_state.hpp"
#include "cage_search/seed_loop.hpp"
#include "cage_search/target_set.hpp"

namespace zel_cpp::testing_audit {

struct SearchAudit {
    std::int64_t counted_states = 0;
    std::int64_t visited_rejections = 0;
    std::int64_t viability_mismatches = 0;
    std::int64_t bookkeeping_mismatches = 0;
};

class AuditedViability {
public:
    struct Viable {
        ViableTargets compact;
        std::vector<std::int32_t> literal;
    };

    AuditedViability(const TargetSet& set, std::vector<CageTarget> list, const SearchTables& tables,
                     SearchAudit& audit)
        : set_(set), list_(std::move(list)), tables_(tables), audit_(&audit) {}

    Viable all() const {
        Viable viable{all_targets(set_), {}};
        for (std::size_t t = 0; t < list_.size(); ++t) viable.literal.push_back(static_cast<std::int32_t>(t));
        return viable;
    }

    Viable filter(const Viable& from, const FaceCounts& counts, std::int64_t sum, std::int64_t open) const {
        Viable viable{filter_viable(set_, from.compact, counts, sum, open),
                      filter_viable_targets(list_, counts, sum, open, from.literal)};
        if (expand_viable(set_, viable.compact) != viable.literal) ++audit_->viability_mismatches;
        return viable;
    }

    bool any(const Viable& viable) const {
        if (viable.compact.any() == viable.literal.empty()) ++audit_->viability_mismatches;
        return !viable.literal.empty();
    }

    std::array<bool, 3> room(const Viable& viable, const FaceCounts& counts) const {
        std::array<bool, 3> room{false, false, false};
        for (const std::int32_t t : viable.literal) {
            const FaceCounts c{list_[t].count4, list_[t].count5, list_[t].count6};
            for (int k = 0; k < 3; ++k) room[k] = room[k] || c[k] >= counts[k] + 1;
        }
        if (room != room_for_face(set_, viable.compact, counts)) ++audit_->viability_mismatches;
        return room;
    }

    std::optional<CageTarget> match(const Viable& viable, const FaceCounts& counts) const {
        std::optional<CageTarget> found;
        for (const std::int32_t t : viable.literal) {
            if (FaceCounts{list_[t].count4, list_[t].count5, list_[t].count6} == counts) {
                found = list_[t];
                break;
            }
        }
        const std::optional<CageTarget> compact = matching_target(set_, viable.compact, counts);
        if (found.has_value() != compact.has_value() || (found && found->name != compact->name)) {
            ++audit_->viability_mismatches;
        }
        return found;
    }

    bool admit(const CageSearchState& state) const {
        std::vector<std::int32_t> faces(state.faces().begin(), state.faces().end());
        std::sort(faces.begin(), faces.end());
        if (!visited_.insert(faces).second) {
            ++audit_->visited_rejections;
            return false;
        }
        ++audit_->counted_states;
        if (!bookkeeping_agrees(state, faces)) ++audit_->bookkeeping_mismatches;
        return true;
    }

private:
    // Open edges, admissibility and per-edge admissible counts from scratch.
    bool bookkeeping_agrees(const CageSearchState& state, const std::vector<std::int32_t>& faces) const {
        std::map<std::int32_t, int> holders;
        for (const std::int32_t f : faces) {
            for (const std::int32_t e : tables_.ring_edges(f)) ++holders[e];
        }
        std::set<std::int32_t> open;
        std::set<std::int32_t> closed;
        for (const auto& [e, n] : holders) (n == 1 ? open : closed).insert(e);
        const std::set<std::int32_t> kept_open(state.open_edges().begin(), state.open_edges().end());
        if (kept_open != open || static_cast<std::size_t>(state.open_count()) != open.size()) return false;
        FaceCounts counts{0, 0, 0};
        std::int64_t sum = 0;
        for (const std::int32_t f : faces) {
            ++counts[tables_.ring_size[f] - 4];
            sum += tables_.ring_size[f];
        }
        if (counts != state.face_counts() || sum != state.face_size_sum()) return false;
        const auto admissible = [&](std::int32_t d) {
            if (d < state.seed_floor() || std::binary_search(faces.begin(), faces.end(), d)) return false;
            const auto edges = tables_.ring_edges(d);
            return std::none_of(edges.begin(), edges.end(), [&](std::int32_t e) { return closed.count(e) != 0; });
        };
        for (const std::int32_t e : open) {
            std::array<std::int64_t, 3> by_size{0, 0, 0};
            for (const std::int32_t d : tables_.edge_rings(e)) {
                if (admissible(d) != state.admissible(d)) return false;
                if (admissible(d)) ++by_size[tables_.ring_size[d] - 4];
            }
            for (int s = 0; s < 3; ++s) {
                std::array<bool, 3> only{false, false, false};
                only[s] = true;
                if (state.admissible_through(e, only) != by_size[s]) return false;
            }
        }
        return true;
    }

    const TargetSet& set_;
    std::vector<CageTarget> list_;
    const SearchTables& tables_;
    SearchAudit* audit_;
    mutable std::set<std::vector<std::int32_t>> visited_;
};

// search_cages with the audited policy, sequential whatever options.threads says.
inline std::vector<CageRecord> search_cages_audited(const FrameRecord& frame, const AnalysisOptions& options,
                                                    const std::vector<RingRecord>& rings,
                                                    std::vector<WarningRecord>& warnings, SearchAudit& audit) {
    std::optional<CageSearchInputs> inputs = prepare_cage_search(frame, options, rings);
    if (!inputs) return {};
    const AuditedViability viability(
        inputs->targets, enumerate_cage_targets(inputs->face_sizes, options.max_faces, options.cage_target_types),
        inputs->tables, audit);
    SeedLoopResult loop = run_seed_loop_sequential(inputs->tables, viability, frame.box, options, nullptr);
    return finish_cage_search(*inputs, frame, options, rings, std::move(loop), warnings);
}

}  // namespace zel_cpp::testing_audit
