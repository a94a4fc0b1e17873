#include "cage_search/cage_search.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

#include "cage_analysis/finalize.hpp"
#include "cage_analysis/unwrap.hpp"
#include "cage_search/boundary_candidates.hpp"
#include "cage_search/cage_types.hpp"
#include "cage_search/search_internal.hpp"

// Why the search keeps no visited set. Candidates of a state are the rings
// through one open edge e, so every child closes e, and e stays closed in all
// of that child's descendants; a ring through e can therefore never join them
// later. Two children of one state thus differ in a ring that one subtree holds
// and the other can never take, so their subtrees share no face set. Along a
// branch face sets strictly grow, and seeds differ in their smallest face
// (no face lies below the seed). Every face set is therefore reached at most
// once, a visited set would never reject a state, and memory stays bounded by
// the depth-first stack. search_cages_audited keeps the exact set and counts
// rejections to confirm this.

namespace zel_cpp {

namespace {

void add_face_size(FaceCounts& counts, std::int64_t& face_size_sum, std::int32_t size) {
    if (size < 4 || size > 6) throw std::logic_error("cage face size is outside 4/5/6");
    ++counts[size - 4];
    face_size_sum += size;
}

bool shares_edge(std::span<const std::int32_t> ring_edges, const std::vector<std::int32_t>& edges) {
    return std::any_of(ring_edges.begin(), ring_edges.end(),
                       [&](std::int32_t e) { return std::binary_search(edges.begin(), edges.end(), e); });
}

CageSearchState seed_state(const SearchTables& tables, std::int32_t seed) {
    CageSearchState state;
    state.faces = {seed};
    const auto edges = tables.ring_edges(seed);
    state.open_edges.assign(edges.begin(), edges.end());
    add_face_size(state.face_counts, state.face_size_sum, tables.ring_size[seed]);
    return state;
}

// The state extended by ring position c: its edges that are open close, its
// other edges open. Open and closed edges never overlap (the open list is
// always taken minus the closed one), so only the ring's edges that were not
// open need the closed test. `newly_closed` is scratch space.
CageSearchState child_state(const CageSearchState& parent, const SearchTables& tables, std::int32_t c,
                            std::vector<std::int32_t>& newly_closed) {
    CageSearchState child;
    child.faces.reserve(parent.faces.size() + 1);
    const auto at = std::lower_bound(parent.faces.begin(), parent.faces.end(), c);
    child.faces.insert(child.faces.end(), parent.faces.begin(), at);
    child.faces.push_back(c);
    child.faces.insert(child.faces.end(), at, parent.faces.end());

    const auto ring = tables.ring_edges(c);
    const std::vector<std::int32_t>& open = parent.open_edges;
    const std::vector<std::int32_t>& closed = parent.closed_edges;
    const auto is_closed = [&](std::int32_t e) { return std::binary_search(closed.begin(), closed.end(), e); };
    newly_closed.clear();
    child.open_edges.reserve(open.size() + ring.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < open.size() || j < ring.size()) {
        if (j == ring.size() || (i < open.size() && open[i] < ring[j])) {
            child.open_edges.push_back(open[i++]);
        } else if (i == open.size() || ring[j] < open[i]) {
            if (!is_closed(ring[j])) child.open_edges.push_back(ring[j]);
            ++j;
        } else {
            newly_closed.push_back(ring[j]);
            ++i;
            ++j;
        }
    }
    child.closed_edges.reserve(closed.size() + newly_closed.size());
    std::merge(closed.begin(), closed.end(), newly_closed.begin(), newly_closed.end(),
               std::back_inserter(child.closed_edges));

    child.face_counts = parent.face_counts;
    child.face_size_sum = parent.face_size_sum;
    add_face_size(child.face_counts, child.face_size_sum, tables.ring_size[c]);
    return child;
}

std::vector<Point> compute_guest_centers(const FrameRecord& frame) {
    std::vector<Point> centers;
    centers.reserve(frame.guests.size());
    for (const GuestRecord& guest : frame.guests) {
        if (guest.center_atom) {
            centers.push_back(frame.positions.at(*guest.center_atom));
            continue;
        }
        // Atoms are placed next to the first one, so a molecule split by the
        // box gets its physical centre.
        const Point first = frame.positions.at(guest.atoms.at(0));
        Point sum = first;
        for (std::size_t i = 1; i < guest.atoms.size(); ++i) {
            const Point& p = frame.positions.at(guest.atoms[i]);
            const Point d = minimum_image({p[0] - first[0], p[1] - first[1], p[2] - first[2]}, frame.box);
            for (int axis = 0; axis < 3; ++axis) sum[axis] += first[axis] + d[axis];
        }
        const auto n = static_cast<double>(guest.atoms.size());
        centers.push_back({sum[0] / n, sum[1] / n, sum[2] / n});
    }
    return centers;
}

// Decisions that depend on the viable targets. An audited search takes them
// from the explicit target list and counts every disagreement of the compact
// target set.
class Viability {
public:
    Viability(const TargetSet& set, const std::vector<CageTarget>* literal, SearchAudit* audit)
        : set_(set), literal_(literal), audit_(audit) {}

    // Fills the state's viable targets from `from` (nullptr: all targets);
    // returns whether any remains.
    bool filter(CageSearchState& state, const CageSearchState* from) const {
        const auto open = static_cast<std::int64_t>(state.open_edges.size());
        state.viable_targets = filter_viable(set_, from ? from->viable_targets : all_targets(set_),
                                             state.face_counts, state.face_size_sum, open);
        if (!literal_) return state.viable_targets.any();
        std::vector<std::int32_t> everything;
        if (!from) {
            everything.resize(literal_->size());
            for (std::size_t t = 0; t < everything.size(); ++t) everything[t] = static_cast<std::int32_t>(t);
        }
        state.literal_viable = filter_viable_targets(*literal_, state.face_counts, state.face_size_sum, open,
                                                     from ? from->literal_viable : everything);
        if (expand_viable(set_, state.viable_targets) != state.literal_viable) ++audit_->viability_mismatches;
        return !state.literal_viable.empty();
    }

    std::array<bool, 3> room(const CageSearchState& state) const {
        const std::array<bool, 3> compact = room_for_face(set_, state.viable_targets, state.face_counts);
        if (!literal_) return compact;
        std::array<bool, 3> room{false, false, false};
        for (const std::int32_t t : state.literal_viable) {
            const CageTarget& target = (*literal_)[t];
            const FaceCounts counts{target.count4, target.count5, target.count6};
            for (int k = 0; k < 3; ++k) room[k] = room[k] || counts[k] >= state.face_counts[k] + 1;
        }
        if (room != compact) ++audit_->viability_mismatches;
        return room;
    }

    std::optional<CageTarget> match(const CageSearchState& state) const {
        std::optional<CageTarget> compact = matching_target(set_, state.viable_targets, state.face_counts);
        if (!literal_) return compact;
        std::optional<CageTarget> found;
        for (const std::int32_t t : state.literal_viable) {
            const CageTarget& target = (*literal_)[t];
            if (FaceCounts{target.count4, target.count5, target.count6} == state.face_counts) {
                found = target;
                break;
            }
        }
        if (found.has_value() != compact.has_value() || (found && found->name != compact->name)) {
            ++audit_->viability_mismatches;
        }
        return found;
    }

private:
    const TargetSet& set_;
    const std::vector<CageTarget>* literal_;
    SearchAudit* audit_;
};

}  // namespace

SearchTables build_search_tables(const FrameRecord& frame, const std::vector<RingRecord>& rings,
                                 std::vector<std::int32_t> selected_ring_index) {
    SearchTables tables;
    tables.selected_ring_index = std::move(selected_ring_index);
    const std::size_t ring_count = tables.selected_ring_index.size();

    std::vector<IndexPair> edges;
    for (const std::int32_t r : tables.selected_ring_index) {
        edges.insert(edges.end(), rings[r].edges.begin(), rings[r].edges.end());
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    tables.ring_size.resize(ring_count);
    tables.ring_edge_offsets.assign(1, 0);
    std::vector<std::int32_t> rings_per_edge(edges.size(), 0);
    for (std::size_t p = 0; p < ring_count; ++p) {
        const RingRecord& ring = rings[tables.selected_ring_index[p]];
        tables.ring_size[p] = ring.size;
        const std::size_t start = tables.ring_edge_list.size();
        for (const IndexPair& edge : ring.edges) {
            const auto at = std::lower_bound(edges.begin(), edges.end(), edge);
            tables.ring_edge_list.push_back(static_cast<std::int32_t>(at - edges.begin()));
        }
        // An edge set: a bond listed twice in one ring is one edge.
        const auto first = tables.ring_edge_list.begin() + static_cast<std::ptrdiff_t>(start);
        std::sort(first, tables.ring_edge_list.end());
        tables.ring_edge_list.erase(std::unique(first, tables.ring_edge_list.end()), tables.ring_edge_list.end());
        for (auto e = first; e != tables.ring_edge_list.end(); ++e) ++rings_per_edge[*e];
        tables.ring_edge_offsets.push_back(static_cast<std::int32_t>(tables.ring_edge_list.size()));
    }

    tables.edge_ring_offsets.assign(edges.size() + 1, 0);
    for (std::size_t e = 0; e < edges.size(); ++e) {
        tables.edge_ring_offsets[e + 1] = tables.edge_ring_offsets[e] + rings_per_edge[e];
    }
    tables.edge_ring_list.resize(tables.ring_edge_list.size());
    std::vector<std::int32_t> fill(tables.edge_ring_offsets.begin(), tables.edge_ring_offsets.end() - 1);
    for (std::size_t p = 0; p < ring_count; ++p) {
        for (const std::int32_t e : tables.ring_edges(static_cast<std::int32_t>(p))) {
            tables.edge_ring_list[fill[e]++] = static_cast<std::int32_t>(p);
        }
    }

    tables.ring_centers.reserve(ring_count);
    for (const std::int32_t r : tables.selected_ring_index) tables.ring_centers.push_back(ring_center(frame, rings[r]));
    return tables;
}

std::vector<CageRecord> search_cages_audited(const FrameRecord& frame, const AnalysisOptions& options,
                                             const std::vector<RingRecord>& rings,
                                             std::vector<std::string>& warnings, SearchAudit* audit) {
    if (!options.cage_enabled) return {};

    std::set<std::int32_t> face_sizes;
    for (const std::int32_t size : options.ring_sizes) {
        if (size >= 4 && size <= 6) face_sizes.insert(size);
    }
    const TargetSet targets = build_target_set(face_sizes, options.max_faces, options.cage_target_types);
    if (targets.blocks.empty()) return {};
    std::vector<CageTarget> literal_targets;
    if (audit) literal_targets = enumerate_cage_targets(face_sizes, options.max_faces, options.cage_target_types);

    std::array<bool, 3> needed{false, false, false};
    for (const TargetBlock& block : targets.blocks) {
        needed[0] = needed[0] || block.count4 > 0;
        needed[1] = needed[1] || block.count5 > 0;
        needed[2] = needed[2] || block.largest_count6() > 0;
    }
    std::vector<std::int32_t> selected;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        const std::int32_t size = rings[r].size;
        if (size >= 4 && size <= 6 && needed[size - 4]) selected.push_back(static_cast<std::int32_t>(r));
    }
    if (selected.empty()) return {};

    const SearchTables tables = build_search_tables(frame, rings, std::move(selected));
    const std::vector<Point> guest_centers = compute_guest_centers(frame);
    FinalizeContext context{tables.selected_ring_index, rings, frame, options, {}, {}, guest_centers, {}};
    const Viability viability(targets, audit ? &literal_targets : nullptr, audit);

    const std::int64_t max_per_seed = options.max_states_per_seed;
    const std::int64_t max_total = options.max_total_states;
    std::int64_t total = 0;
    bool per_seed_hit = false;
    bool total_hit = false;
    bool ranking_truncated = false;
    std::set<std::vector<std::int32_t>> visited;  // audited runs only
    std::vector<CageSearchState> stack;
    CandidateMarks marks;
    std::vector<std::int32_t> newly_closed;

    for (std::int32_t seed = 0; seed < tables.ring_count() && !total_hit; ++seed) {
        if (total >= max_total) {
            total_hit = true;
            break;
        }
        CageSearchState seed_face = seed_state(tables, seed);
        if (!viability.filter(seed_face, nullptr)) continue;
        stack.clear();
        stack.push_back(std::move(seed_face));
        std::int64_t per_seed = 0;
        while (!stack.empty()) {
            if (per_seed >= max_per_seed || total >= max_total) {
                per_seed_hit = per_seed_hit || per_seed >= max_per_seed;
                total_hit = total >= max_total;
                stack.clear();
                break;
            }
            const CageSearchState state = std::move(stack.back());
            stack.pop_back();
            if (audit && !visited.insert(state.faces).second) {
                ++audit->visited_rejections;
                continue;
            }
            ++per_seed;
            ++total;
            if (audit) ++audit->counted_states;

            if (state.open_edges.empty()) {
                if (const std::optional<CageTarget> target = viability.match(state)) {
                    finalize_cage(context, state.faces, *target);
                }
                continue;
            }
            const std::vector<std::int32_t> candidates =
                select_boundary_candidates(state, seed, tables, viability.room(state), frame.box,
                                           options.max_boundary_candidates, ranking_truncated, marks);
            // Backwards, so that the first candidate is expanded next.
            for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
                if (shares_edge(tables.ring_edges(*it), state.closed_edges)) continue;
                CageSearchState child = child_state(state, tables, *it, newly_closed);
                if (viability.filter(child, &state)) stack.push_back(std::move(child));
            }
        }
    }

    if (per_seed_hit) {
        warnings.push_back("Cage search reached max_states_per_seed=" + std::to_string(options.max_states_per_seed) +
                           "; increase it for exhaustive cage counts.");
    }
    if (total_hit) {
        warnings.push_back("Cage search reached max_total_states=" + std::to_string(options.max_total_states) +
                           "; increase it for exhaustive cage counts.");
    }
    if (ranking_truncated) {
        warnings.push_back("Cage search ranked more shared-edge candidates than max_boundary_candidates=" +
                           std::to_string(options.max_boundary_candidates) + ".");
    }

    std::vector<CageRecord> cages = std::move(context.output);
    std::sort(cages.begin(), cages.end(), [](const CageRecord& a, const CageRecord& b) {
        if (a.cage_type != b.cage_type) return a.cage_type < b.cage_type;
        return a.object_id < b.object_id;
    });
    const std::set<std::string> report = expand_cage_types(options.cage_report_types);
    if (!report.empty()) {
        std::erase_if(cages, [&](const CageRecord& cage) { return report.count(cage.cage_type) == 0; });
    }
    return cages;
}

std::vector<CageRecord> search_cages(const FrameRecord& frame, const AnalysisOptions& options,
                                     const std::vector<RingRecord>& rings, std::vector<std::string>& warnings) {
    return search_cages_audited(frame, options, rings, warnings, nullptr);
}

}  // namespace zel_cpp
