/*
 * Works out which closed cages a search may aim for and narrows that set as faces are added.
 * Targets are grouped into blocks with fixed counts of 4- and 5-rings and a varying count of
 * 6-rings, so the viable part of a block is held as one number, its smallest count6 still
 * reachable, negative when none is. The set is built once, the starting state comes from it, and
 * each filtering step takes the parent's state and can only raise or drop those numbers. Room and
 * match queries then read the filtered state.
 */
#include <algorithm>
#include <limits>

#include "cage_search/target_set.hpp"

namespace zel_cpp {

std::size_t TargetBlock::size() const {
    return listed ? listed_count6.size() : static_cast<std::size_t>(max6) + 1;
}

std::int32_t TargetBlock::count6_at(std::size_t i) const {
    return listed ? listed_count6[i] : static_cast<std::int32_t>(i);
}

// back() relies on an ascending, non-empty list; build_target_set drops blocks whose list would be
// empty.
std::int32_t TargetBlock::largest_count6() const { return listed ? listed_count6.back() : max6; }

std::int32_t TargetBlock::first_at_least(std::int64_t bound) const {
    bound = std::max<std::int64_t>(bound, 0);
    // Checked before the narrowing cast, which could otherwise turn a huge bound into a small
    // value.
    if (bound > std::numeric_limits<std::int32_t>::max()) return -1;
    const auto value = static_cast<std::int32_t>(bound);
    // With a list of 2 and 5, a bound of 3 gives 5 and a bound of 6 gives -1.
    if (!listed) return value <= max6 ? value : -1;
    const auto found = std::lower_bound(listed_count6.begin(), listed_count6.end(), value);
    return found == listed_count6.end() ? -1 : *found;
}

bool TargetBlock::contains(std::int32_t count6) const {
    if (!listed) return count6 >= 0 && count6 <= max6;
    return std::binary_search(listed_count6.begin(), listed_count6.end(), count6);
}

bool ViableTargets::any() const {
    return std::any_of(first.begin(), first.end(), [](std::int32_t f) { return f >= 0; });
}

TargetSet build_target_set(const std::set<std::int32_t>& enabled_face_sizes, std::int32_t max_faces,
                           const std::vector<std::string>& type_entries) {
    const std::set<std::string> allowed = expand_cage_types(type_entries);
    // The allowed names were all made by cage_type_name, so parsing one gives
    // back its triple; the empty name of (0, 0, 0) is never a target.
    std::vector<FaceCounts> allowed_counts;
    for (const std::string& name : allowed) {
        if (const auto counts = parse_cage_type(name)) allowed_counts.push_back(*counts);
    }

    const bool has4 = enabled_face_sizes.count(4) != 0;
    const bool has5 = enabled_face_sizes.count(5) != 0;
    const bool has6 = enabled_face_sizes.count(6) != 0;
    TargetSet set;
    for (std::int32_t count4 = 0; count4 <= (has4 ? 6 : 0); ++count4) {
        // Euler's formula for a closed cage with three faces at each vertex: 2 * count4 + count5 =
        // 12, with count6 free. Three 4-rings need six 5-rings; six 4-rings need none, which is
        // why the loop ends at 6 and why that case passes without size 5 enabled.
        const std::int32_t count5 = 12 - 2 * count4;
        if (count5 > 0 && !has5) continue;
        const std::int32_t base = count4 + count5;
        if (base > max_faces) continue;
        TargetBlock block;
        block.count4 = count4;
        block.count5 = count5;
        // With max_faces 16 and twelve 5-rings, up to four 6-rings fit; without size 6 only count6
        // = 0 remains.
        block.max6 = has6 ? max_faces - base : 0;
        // An empty allowed set means no restriction by type, so the block keeps its whole range.
        if (!allowed.empty()) {
            block.listed = true;
            for (const FaceCounts& c : allowed_counts) {
                if (c[0] == count4 && c[1] == count5 && c[2] >= 0 && c[2] <= block.max6) {
                    block.listed_count6.push_back(c[2]);
                }
            }
            std::sort(block.listed_count6.begin(), block.listed_count6.end());
            block.listed_count6.erase(std::unique(block.listed_count6.begin(), block.listed_count6.end()),
                                      block.listed_count6.end());
            if (block.listed_count6.empty()) continue;
        }
        set.blocks.push_back(std::move(block));
    }
    return set;
}

ViableTargets all_targets(const TargetSet& set) {
    ViableTargets viable;
    for (std::size_t b = 0; b < set.blocks.size(); ++b) viable.first[b] = set.blocks[b].count6_at(0);
    return viable;
}

ViableTargets filter_viable(const TargetSet& set, const ViableTargets& from, const FaceCounts& counts,
                            std::int64_t face_size_sum, std::int64_t open_count) {
    ViableTargets out;
    for (std::size_t b = 0; b < set.blocks.size(); ++b) {
        // A dropped block stays dropped, since adding faces cannot make it reachable again.
        if (from.first[b] < 0) continue;
        const TargetBlock& block = set.blocks[b];
        if (counts[0] > block.count4 || counts[1] > block.count5) continue;
        // Budget without hexagons; 6 * count6 adds an even amount, so the
        // parity test does not depend on count6.
        const std::int64_t budget = 4 * std::int64_t{block.count4} + 5 * std::int64_t{block.count5} -
                                    face_size_sum - open_count;
        // The sides of the faces still to come must close each open edge once and pair up among
        // themselves, so what is left over has to be even.
        if (budget % 2 != 0) continue;
        // Rounds up to the 6-rings that cover the shortfall: a budget of -8 gives 13 / 6 = 2,
        // since one would still leave -2.
        const std::int64_t hexagons_needed = budget >= 0 ? 0 : (-budget + 5) / 6;
        // The parent's minimum, the 6-rings already placed and those needed all have to be met. In
        // the block of twelve 5-rings, a lone 6-ring with 6 open edges has budget 60 - 6 - 6 = 48,
        // needs no more, and the bound is 1 from its own count.
        const std::int64_t bound = std::max({std::int64_t{from.first[b]}, std::int64_t{counts[2]}, hexagons_needed});
        out.first[b] = block.first_at_least(bound);
    }
    return out;
}

std::array<bool, 3> room_for_face(const TargetSet& set, const ViableTargets& viable, const FaceCounts& counts) {
    std::array<bool, 3> room{false, false, false};
    for (std::size_t b = 0; b < set.blocks.size(); ++b) {
        if (viable.first[b] < 0) continue;
        const TargetBlock& block = set.blocks[b];
        room[0] = room[0] || std::int64_t{block.count4} >= std::int64_t{counts[0]} + 1;
        room[1] = room[1] || std::int64_t{block.count5} >= std::int64_t{counts[1]} + 1;
        // Compares with the largest count6, not the smallest viable one, because a 6-ring may be
        // added as long as some target in the block holds more.
        room[2] = room[2] || std::int64_t{block.largest_count6()} >= std::int64_t{counts[2]} + 1;
    }
    return room;
}

std::optional<CageTarget> matching_target(const TargetSet& set, const ViableTargets& viable,
                                          const FaceCounts& counts) {
    for (std::size_t b = 0; b < set.blocks.size(); ++b) {
        const TargetBlock& block = set.blocks[b];
        if (viable.first[b] < 0 || block.count4 != counts[0] || block.count5 != counts[1]) continue;
        // The stored minimum alone is not enough: a listed block can have gaps above it, so
        // membership is tested too.
        if (counts[2] < viable.first[b] || !block.contains(counts[2])) continue;
        return CageTarget{cage_type_name(counts), counts[0], counts[1], counts[2]};
    }
    return std::nullopt;
}

// Turns block minima into positions in the flat list formed by laying the blocks end to end. With
// unlisted blocks of sizes 3 and 2, the first dropped and the second at minimum 1, the result is
// position 4.
std::vector<std::int32_t> expand_viable(const TargetSet& set, const ViableTargets& viable) {
    std::vector<std::int32_t> positions;
    std::size_t offset = 0;
    for (std::size_t b = 0; b < set.blocks.size(); ++b) {
        const TargetBlock& block = set.blocks[b];
        if (viable.first[b] >= 0) {
            std::size_t start = static_cast<std::size_t>(viable.first[b]);
            if (block.listed) {
                // In a listed block the index differs from the value: in a list of 2 and 5, the
                // minimum 5 sits at index 1.
                start = static_cast<std::size_t>(
                    std::lower_bound(block.listed_count6.begin(), block.listed_count6.end(), viable.first[b]) -
                    block.listed_count6.begin());
            }
            for (std::size_t i = start; i < block.size(); ++i) {
                positions.push_back(static_cast<std::int32_t>(offset + i));
            }
        }
        // Dropped blocks advance the offset too, or later positions would shift.
        offset += block.size();
    }
    return positions;
}

// Applies the same reachability test to single targets with a fixed count6, and returns the
// surviving indices in the order of candidates.
std::vector<std::int32_t> filter_viable_targets(const std::vector<CageTarget>& targets, const FaceCounts& counts,
                                                std::int64_t face_size_sum, std::int64_t open_count,
                                                const std::vector<std::int32_t>& candidates) {
    std::vector<std::int32_t> kept;
    for (const std::int32_t t : candidates) {
        const CageTarget& target = targets[t];
        if (counts[0] > target.count4 || counts[1] > target.count5 || counts[2] > target.count6) continue;
        const std::int64_t r = 4 * std::int64_t{target.count4} + 5 * std::int64_t{target.count5} +
                               6 * std::int64_t{target.count6} - face_size_sum;
        // For twelve 5-rings, three placed around one vertex use 15 of 60 sides and leave 9 edges
        // open: r = 45 covers them and 36 is even, so the target is kept.
        if (r >= open_count && (r - open_count) % 2 == 0) kept.push_back(t);
    }
    return kept;
}

}  // namespace zel_cpp
