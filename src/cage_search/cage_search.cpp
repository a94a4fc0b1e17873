/*
 * Runs a cage search in three steps: it picks the rings and targets worth searching, collects
 * closed face sets from seed rings, and turns those sets into sorted cage records with warnings.
 * Both search modes share the first and last steps and hand their closed sets over in the same
 * result type. The seed numbers used here are positions in the search tables, while the selection
 * kept in those tables leads back to the caller's ring list. A step with nothing to do yields an
 * empty list, not an error.
 */
#include "cage_search/cage_search.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include "cage_analysis/finalize.hpp"
#include "cage_search/complete_search.hpp"
#include "cage_search/cage_types.hpp"
#include "cage_search/viability.hpp"
#include "core/guest_centers.hpp"
#include "core/parallel.hpp"

namespace zel_cpp {

namespace {

constexpr std::size_t closed_sets_per_chunk = 64;

}  // namespace

// Narrows the work before the tables are built: targets come first, because they decide which ring
// sizes are worth selecting. The checks go from cheap to costly, so a frame without usable rings
// returns before any table exists.
std::optional<CageSearchInputs> prepare_cage_search(const FrameRecord& frame, const AnalysisOptions& options,
                                                    const std::vector<RingRecord>& rings) {
    if (!options.cage_enabled) return std::nullopt;
    CageSearchInputs inputs;
    inputs.face_sizes = std::set<std::int32_t>(options.ring_sizes.begin(), options.ring_sizes.end());
    inputs.targets = build_target_set(inputs.face_sizes, options.max_faces, options.cage_target_types);
    if (inputs.targets.blocks.empty()) return std::nullopt;

    // Slots 0, 1 and 2 stand for sizes 4, 5 and 6. A size counts as needed when at least one
    // target uses it: if the only block has count4 = 0 and count5 = 12, needed[0] stays false and
    // 4-rings are left out.
    std::array<bool, 3> needed{false, false, false};
    for (const TargetBlock& block : inputs.targets.blocks) {
        needed[0] = needed[0] || block.count4 > 0;
        needed[1] = needed[1] || block.count5 > 0;
        needed[2] = needed[2] || block.largest_count6() > 0;
    }
    std::vector<std::int32_t> selected;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        const std::int32_t size = rings[r].size;
        // The range test must come before the lookup, since size - 4 indexes a three-element
        // array. What is stored is the position in `rings`, in ascending order.
        if (size >= 4 && size <= 6 && needed[size - 4]) selected.push_back(static_cast<std::int32_t>(r));
    }
    if (selected.empty()) return std::nullopt;
    // Every target has 2 * count4 + count5 = 12, so without a 4- or 5-ring
    // (ice) the complete search has no seed; the bounded one still walks.
    const bool complete = options.cage_search == complete_cage_search;
    inputs.seedless = complete && std::all_of(selected.begin(), selected.end(),
                                              [&](std::int32_t r) { return rings[r].size == 6; });
    // Only the selection is filled in here, so callers must test `seedless` before they use the
    // other tables.
    if (inputs.seedless) {
        inputs.tables.selected_ring_index = std::move(selected);
        return inputs;
    }
    inputs.tables = build_search_tables(frame, rings, std::move(selected), options.threads, !complete);
    return inputs;
}

// Keeps a running count of the rings not yet passed and stops at the first seed where no single
// target block fits both the 4-ring and the 5-ring count. With thirteen 5-rings and one block
// needing twelve, seeds 0 and 1 see 13 and 12 left, seed 2 sees 11, and 2 is returned. 6-rings are
// counted but not tested.
std::int32_t first_futile_seed(const SearchTables& tables, const TargetSet& targets) {
    std::array<std::int64_t, 3> left{0, 0, 0};
    for (const std::int32_t size : tables.ring_size) ++left[size - 4];
    for (std::int32_t seed = 0; seed < tables.ring_count(); ++seed) {
        const bool reachable = std::any_of(targets.blocks.begin(), targets.blocks.end(), [&](const TargetBlock& b) {
            return b.count4 <= left[0] && b.count5 <= left[1];
        });
        if (!reachable) return seed;
        // Taken off after the test, because the seed ring is itself one of the faces its walk can
        // use.
        --left[tables.ring_size[seed] - 4];
    }
    return tables.ring_count();
}

std::vector<CageRecord> finish_cage_search(const CageSearchInputs& inputs, const FrameRecord& frame,
                                           const AnalysisOptions& options, const std::vector<RingRecord>& rings,
                                           SeedLoopResult&& loop, std::vector<WarningRecord>& warnings,
                                           const InterruptCheck* interrupt) {
    const std::vector<Point> centers = guest_centers(frame);
    FinalizeContext context{.selected_ring_index = inputs.tables.selected_ring_index,
                            .rings = rings,
                            .frame = frame,
                            .options = options,
                            .recorded = {},
                            .counters = {},
                            .guest_centers = centers,
                            .output = {}};
    // Below 128 sets there are not two full chunks to share out, so the sets are finalised one
    // after another. Both branches record in the order of `loop.closed`.
    if (options.threads <= 1 || loop.closed.size() < 2 * closed_sets_per_chunk) {
        for (const ClosedFaceSet& closed : loop.closed) finalize_cage(context, closed.faces, closed.target);
    } else {
        // Examined in chunks on several threads, recorded in search order.
        context.guest_index = index_guests(context.guest_centers, frame, options);
        // Sized up front so that each worker writes only its own elements and needs no lock.
        std::vector<ExaminedCage> examined(loop.closed.size());
        for_each_range(options.threads, loop.closed.size(), closed_sets_per_chunk,
                       [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
            // One poller per range, created inside the worker's call so that threads do not share
            // its state.
            InterruptPoller poller(interrupt);
            for (std::size_t k = begin; k < end; ++k) {
                poller.poll(4096);
                examined[k] = examine_cage(context, *context.guest_index, loop.closed[k].faces);
            }
        });
        // Recording changes the shared context, so it waits until the parallel loop is over and
        // runs on one thread. Going by index keeps the result independent of which chunk finished
        // first.
        for (std::size_t k = 0; k < examined.size(); ++k) {
            record_examined_cage(context, std::move(examined[k]), loop.closed[k].target);
        }
    }

    if (loop.per_seed_hit) {
        warnings.push_back(make_warning(WarningKind::max_states_per_seed,
                                        "Cage search reached max_states_per_seed=" +
                                            std::to_string(options.max_states_per_seed) +
                                            "; increase it for exhaustive cage counts."));
    }
    if (loop.total_hit) {
        warnings.push_back(make_warning(WarningKind::max_total_states,
                                        "Cage search reached max_total_states=" +
                                            std::to_string(options.max_total_states) +
                                            "; increase it for exhaustive cage counts."));
    }
    if (loop.complete_seeds_stopped > 0) {
        warnings.push_back(make_warning(WarningKind::complete_max_states_per_seed,
                                        "Complete cage search stopped at complete_max_states_per_seed=" +
                                            std::to_string(options.complete_max_states_per_seed) + " in " +
                                            std::to_string(loop.complete_seeds_stopped) +
                                            " seed rings; cages through them may be missing."));
    }
    if (loop.ranking_truncated) {
        warnings.push_back(make_warning(WarningKind::max_boundary_candidates,
                                        "Cage search ranked more shared-edge candidates than max_boundary_candidates=" +
                                            std::to_string(options.max_boundary_candidates) + "."));
    }

    std::vector<CageRecord> cages = std::move(context.output);
    // std::sort is not stable, so the identifier is needed to fix the order of cages with the same
    // type.
    std::sort(cages.begin(), cages.end(), [](const CageRecord& a, const CageRecord& b) {
        if (a.cage_type != b.cage_type) return a.cage_type < b.cage_type;
        return a.object_id < b.object_id;
    });
    const std::set<std::string> report = expand_cage_types(options.cage_report_types);
    // An empty set means no restriction. The filter comes after finalisation and only drops
    // records, so the remaining cages keep their order and identifiers.
    if (!report.empty()) {
        std::erase_if(cages, [&](const CageRecord& cage) { return report.count(cage.cage_type) == 0; });
    }
    return cages;
}

std::vector<CageRecord> search_cages(const FrameRecord& frame, const AnalysisOptions& options,
                                     const std::vector<RingRecord>& rings, std::vector<WarningRecord>& warnings,
                                     const InterruptCheck* interrupt) {
    // The mode is checked only when the search is enabled; with it off, any text passes and the
    // result is empty.
    if (options.cage_enabled && options.cage_search != bounded_cage_search &&
        options.cage_search != complete_cage_search) {
        throw std::invalid_argument("cage_search must be bounded or complete");
    }
    std::optional<CageSearchInputs> inputs = prepare_cage_search(frame, options, rings);
    if (!inputs) return {};
    if (options.cage_search == complete_cage_search) {
        SeedLoopResult loop;
        // A seedless search leaves `loop` at its defaults, with no closed sets, and must not reach
        // the corner builder, which reads the ring edges that were not built.
        if (!inputs->seedless) {
            const RingCorners corners = build_ring_corners(inputs->tables, rings, options.threads);
            loop = run_complete_search(inputs->tables, corners, inputs->targets, options.complete_max_states_per_seed,
                                       options.threads, interrupt);
        }
        return finish_cage_search(*inputs, frame, options, rings, std::move(loop), warnings, interrupt);
    }
    const CompactViability viability{inputs->targets};
    // -1 means that no seed is to be skipped, which keeps it apart from 0, where every seed is
    // futile.
    const std::int32_t seed_end =
        options.skip_futile_seeds ? first_futile_seed(inputs->tables, inputs->targets) : std::int32_t{-1};
    SeedLoopResult loop = run_seed_loop(inputs->tables, viability, frame.box, options, interrupt, seed_end);
    // Warns only if seeds were really left out: with 13 rings and seed_end 2 it reports 11, and
    // with seed_end equal to the ring count it stays silent.
    if (seed_end >= 0 && seed_end < inputs->tables.ring_count()) {
        warnings.push_back(make_warning(WarningKind::skipped_futile_seeds,
                                        "Cage search skipped " +
                                            std::to_string(inputs->tables.ring_count() - seed_end) +
                                            " seed rings from which no cage can close (skip_futile_seeds); the cages "
                                            "are those of the full walk, its counted states and limit warnings are "
                                            "not."));
    }
    return finish_cage_search(*inputs, frame, options, rings, std::move(loop), warnings, interrupt);
}

}  // namespace zel_cpp
