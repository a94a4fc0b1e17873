// Turning a closed face set of the cage search into a recorded cage.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cage_analysis/occupancy.hpp"
#include "cage_search/cage_types.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// What every finalisation of one search reads and shares. The recorded keys,
// the per-type counters and the output grow during the search.
struct FinalizeContext {
    const std::vector<std::int32_t>& selected_ring_index;  // ring number of each search position
    const std::vector<RingRecord>& rings;
    const FrameRecord& frame;
    const AnalysisOptions& options;
    std::set<std::pair<std::string, std::vector<std::int32_t>>> recorded;  // (type, waters ascending)
    std::map<std::string, std::int32_t> counters;
    const std::vector<Point>& guest_centers;
    std::vector<CageRecord> output;
    // The guest centres indexed for the occupancy test, built at the first
    // recorded cage (so a search that records none pays nothing) unless the
    // search built it beforehand with index_guests.
    std::optional<GuestIndex> guest_index = std::nullopt;
};

// Object identifier: type, underscore, counter padded to at least five digits.
std::string cage_object_id(const std::string& cage_type, std::int32_t counter);

// Tests, unwraps, validates, deduplicates, numbers and appends one cage;
// `faces` are search positions. Drops rejected face sets silently.
void finalize_cage(FinalizeContext& context, std::span<const std::int32_t> faces, const CageTarget& target);

// Finalisation in two parts, for face sets examined on several threads and
// recorded in their order afterwards. The examination depends on its face set
// alone and captures its failures, so that recording raises exactly what
// finalize_cage would raise, at the same face set.
struct ExaminedCage {
    std::vector<std::int32_t> ring_numbers;  // ascending
    std::vector<std::int32_t> waters;        // ascending
    Point center{0.0, 0.0, 0.0};
    bool accepted = false;                   // closed, and valid geometry
    std::vector<std::int32_t> guest_indices;
    std::string isomer;
    std::exception_ptr shape_failure;        // from the closure test, unwrapping or geometry
    std::exception_ptr label_failure;        // from the guests or the isomer label
};

// `guests` is the context's guest index, built beforehand.
ExaminedCage examine_cage(const FinalizeContext& context, const GuestIndex& guests,
                          std::span<const std::int32_t> faces);

// The in-order part: duplicates, numbering, output.
void record_examined_cage(FinalizeContext& context, ExaminedCage&& examined, const CageTarget& target);

}  // namespace zel_cpp
