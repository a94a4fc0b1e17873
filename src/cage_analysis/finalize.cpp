#include "cage_analysis/finalize.hpp"

#include <algorithm>

#include "cage_analysis/closure.hpp"
#include "cage_analysis/geometry.hpp"
#include "cage_analysis/isomer.hpp"
#include "cage_analysis/occupancy.hpp"
#include "cage_analysis/unwrap.hpp"

namespace zel_cpp {

std::string cage_object_id(const std::string& cage_type, std::int32_t counter) {
    std::string digits = std::to_string(counter);
    if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
    return cage_type + "_" + digits;
}

void finalize_cage(FinalizeContext& context, std::span<const std::int32_t> faces, const CageTarget& target) {
    std::vector<std::int32_t> ring_numbers;
    ring_numbers.reserve(faces.size());
    for (const std::int32_t p : faces) ring_numbers.push_back(context.selected_ring_index.at(p));
    std::sort(ring_numbers.begin(), ring_numbers.end());

    if (!is_closed_cage(context.rings, ring_numbers)) return;

    std::vector<std::int32_t> waters;
    std::vector<IndexPair> bonds;
    for (const std::int32_t r : ring_numbers) {
        const RingRecord& ring = context.rings[r];
        waters.insert(waters.end(), ring.nodes.begin(), ring.nodes.end());
        bonds.insert(bonds.end(), ring.edges.begin(), ring.edges.end());
    }
    std::sort(waters.begin(), waters.end());
    waters.erase(std::unique(waters.begin(), waters.end()), waters.end());
    std::sort(bonds.begin(), bonds.end());
    bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());

    const UnwrappedPositions unwrapped = unwrap_topology(context.frame, waters, bonds);
    const CageCenter center = cage_center(context.options, context.rings, ring_numbers, unwrapped);
    if (!center.valid) return;

    // The same waters under the same type were already recorded from another
    // face set: only the first one counts.
    if (!context.recorded.emplace(target.name, waters).second) return;

    std::int32_t& counter = context.counters[target.name];
    ++counter;

    CageRecord cage;
    cage.object_id = cage_object_id(target.name, counter);
    cage.cage_type = target.name;
    if (!context.guest_index) context.guest_index = index_guests(context.guest_centers, context.frame, context.options);
    cage.guest_indices = find_cage_guests(context.frame, context.options, context.rings, ring_numbers, unwrapped,
                                          center.center, *context.guest_index);
    const bool has_hexagon = std::any_of(ring_numbers.begin(), ring_numbers.end(),
                                         [&](std::int32_t r) { return context.rings[r].size == 6; });
    if (has_hexagon) cage.isomer = isomer_label(hexagon_adjacency(context.rings, ring_numbers));
    cage.ring_indices = std::move(ring_numbers);
    cage.waters = std::move(waters);
    cage.center = center.center;
    context.output.push_back(std::move(cage));
}

}  // namespace zel_cpp
