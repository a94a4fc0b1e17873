// The cage search's targets in compact form: per count4 the range or list of
// count6 values, so that viability tests cost O(1) per block whatever
// max_faces is, and agree exactly with the enumerated target list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cage_search/cage_types.hpp"

namespace zel_cpp {

// The targets sharing one count4 (count5 = 12 - 2 * count4), with their
// count6 values ascending: all of 0..max6, or an explicit list when the type
// names restrict them. Described rather than listed so that a huge max_faces
// costs nothing.
struct TargetBlock {
    std::int32_t count4 = 0;
    std::int32_t count5 = 0;
    std::int32_t max6 = 0;                  // range form: count6 in 0..max6
    bool listed = false;                    // explicit form: listed_count6
    std::vector<std::int32_t> listed_count6;

    std::size_t size() const;
    std::int32_t count6_at(std::size_t i) const;
    std::int32_t largest_count6() const;
    // Smallest count6 of the block that is >= bound; -1 when there is none.
    std::int32_t first_at_least(std::int64_t bound) const;
    bool contains(std::int32_t count6) const;
};

// At most seven blocks in ascending count4; expanding them block by block
// gives exactly the list of enumerate_cage_targets.
struct TargetSet {
    std::vector<TargetBlock> blocks;
};

TargetSet build_target_set(const std::set<std::int32_t>& enabled_face_sizes, std::int32_t max_faces,
                           const std::vector<std::string>& type_entries);

// The targets a state can still complete. Within a block every viability
// test is monotone in count6 (the budget grows with count6, the parity does
// not depend on it), so the viable targets of a block are always the block's
// count6 values from some smallest one on: first[b], or -1 for none.
struct ViableTargets {
    std::array<std::int32_t, 7> first{-1, -1, -1, -1, -1, -1, -1};
    bool any() const;
};

ViableTargets all_targets(const TargetSet& set);

// The targets of `from` that a state with these face counts, face size sum
// and number of open edges can still complete.
ViableTargets filter_viable(const TargetSet& set, const ViableTargets& from, const FaceCounts& counts,
                            std::int64_t face_size_sum, std::int64_t open_count);

// room[s - 4]: some viable target has more faces of size s than the state.
std::array<bool, 3> room_for_face(const TargetSet& set, const ViableTargets& viable, const FaceCounts& counts);

// The viable target whose counts equal the state's, if any.
std::optional<CageTarget> matching_target(const TargetSet& set, const ViableTargets& viable,
                                          const FaceCounts& counts);

// Positions, in the enumerated target list, of the viable targets.
std::vector<std::int32_t> expand_viable(const TargetSet& set, const ViableTargets& viable);

// The target-by-target viability filter over an explicit target list: keeps
// the positions t of `candidates` whose target has room for the state's face
// counts and whose face budget r = 4*c4 + 5*c5 + 6*c6 - sum satisfies
// r >= open_count with r - open_count even. The compact set must agree with it.
std::vector<std::int32_t> filter_viable_targets(const std::vector<CageTarget>& targets, const FaceCounts& counts,
                                                std::int64_t face_size_sum, std::int64_t open_count,
                                                const std::vector<std::int32_t>& candidates);

}  // namespace zel_cpp
