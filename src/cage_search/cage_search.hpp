// The bounded depth-first search for closed cages over sets of rings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cage_search/search_tables.hpp"
#include "cage_search/seed_loop.hpp"
#include "cage_search/target_set.hpp"
#include "core/interrupt.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// The values of AnalysisOptions::cage_search.
inline constexpr const char* bounded_cage_search = "bounded";
inline constexpr const char* complete_cage_search = "complete";

// Cages of the frame's rings: closed face sets whose face counts match a
// target, finalised, sorted by type and identifier and filtered by the report
// types. Appends the limit warnings. `options.ring_sizes` must be cleaned
// (ascending, unique, within 4..6).
std::vector<CageRecord> search_cages(const FrameRecord& frame, const AnalysisOptions& options,
                                     const std::vector<RingRecord>& rings, std::vector<WarningRecord>& warnings,
                                     const InterruptCheck* interrupt = nullptr);

// The search in its three steps, so that tests can run the seed loop with
// another viability policy.
struct CageSearchInputs {
    std::set<std::int32_t> face_sizes;  // enabled face sizes
    TargetSet targets;
    SearchTables tables;
    // The complete search with hexagons alone: no ring can seed a cage, and
    // the tables hold the selection only.
    bool seedless = false;
};

// Nothing when there is nothing to search: the search is off, no target
// exists, or no ring has a needed size.
std::optional<CageSearchInputs> prepare_cage_search(const FrameRecord& frame, const AnalysisOptions& options,
                                                    const std::vector<RingRecord>& rings);

// The first seed from which on no walk can close a target: every target
// needs more 4- or 5-membered faces than there are rings of that size at or
// after the seed (ring_count() when there is none). Such walks only count
// states; the counts of 4- and 5-rings left only fall as seeds go up, so the
// futile seeds are all those from this one on.
std::int32_t first_futile_seed(const SearchTables& tables, const TargetSet& targets);

// Finalises the closed face sets in order (examined over options.threads), appends the warnings, sorts and
// filters the cages.
std::vector<CageRecord> finish_cage_search(const CageSearchInputs& inputs, const FrameRecord& frame,
                                           const AnalysisOptions& options, const std::vector<RingRecord>& rings,
                                           SeedLoopResult&& loop, std::vector<WarningRecord>& warnings,
                                           const InterruptCheck* interrupt = nullptr);

}  // namespace zel_cpp
