#include "cage_analysis/finalize.hpp"

#include <algorithm>
#include <optional>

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

namespace {

std::vector<std::int32_t> ring_numbers_of(const FinalizeContext& context, std::span<const std::int32_t> faces) {
    std::vector<std::int32_t> ring_numbers;
    ring_numbers.reserve(faces.size());
    for (const std::int32_t p : faces) ring_numbers.push_back(context.selected_ring_index.at(p));
    std::sort(ring_numbers.begin(), ring_numbers.end());
    return ring_numbers;
}

// Closure test, waters, unwrapping and centre; nothing when rejected.
struct Shape {
    std::vector<std::int32_t> waters;
    UnwrappedPositions unwrapped;
    Point center{0.0, 0.0, 0.0};
};

std::optional<Shape> shape_of(const FinalizeContext& context, const std::vector<std::int32_t>& ring_numbers) {
    if (!is_closed_cage(context.rings, ring_numbers)) return std::nullopt;

    Shape shape;
    std::vector<IndexPair> bonds;
    for (const std::int32_t r : ring_numbers) {
        const RingRecord& ring = context.rings[r];
        shape.waters.insert(shape.waters.end(), ring.nodes.begin(), ring.nodes.end());
        bonds.insert(bonds.end(), ring.edges.begin(), ring.edges.end());
    }
    std::sort(shape.waters.begin(), shape.waters.end());
    shape.waters.erase(std::unique(shape.waters.begin(), shape.waters.end()), shape.waters.end());
    std::sort(bonds.begin(), bonds.end());
    bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());

    shape.unwrapped = unwrap_topology(context.frame, shape.waters, bonds);
    const CageCenter center = cage_center(context.options, context.rings, ring_numbers, shape.unwrapped);
    if (!center.valid) return std::nullopt;
    shape.center = center.center;
    return shape;
}

std::string isomer_of(const FinalizeContext& context, const std::vector<std::int32_t>& ring_numbers) {
    const bool has_hexagon = std::any_of(ring_numbers.begin(), ring_numbers.end(),
                                         [&](std::int32_t r) { return context.rings[r].size == 6; });
    return has_hexagon ? isomer_label(hexagon_adjacency(context.rings, ring_numbers)) : std::string();
}

// Numbers the cage of its type and appends it.
void append_cage(FinalizeContext& context, const CageTarget& target, std::vector<std::int32_t>&& ring_numbers,
                 std::vector<std::int32_t>&& waters, const Point& center, std::vector<std::int32_t>&& guests,
                 std::string&& isomer) {
    CageRecord cage;
    cage.object_id = cage_object_id(target.name, context.counters[target.name]);
    cage.cage_type = target.name;
    cage.guest_indices = std::move(guests);
    cage.isomer = std::move(isomer);
    cage.ring_indices = std::move(ring_numbers);
    cage.waters = std::move(waters);
    cage.center = center;
    context.output.push_back(std::move(cage));
}

}  // namespace

void finalize_cage(FinalizeContext& context, std::span<const std::int32_t> faces, const CageTarget& target) {
    std::vector<std::int32_t> ring_numbers = ring_numbers_of(context, faces);
    std::optional<Shape> shape = shape_of(context, ring_numbers);
    if (!shape) return;

    // The same waters under the same type were already recorded from another
    // face set: only the first one counts.
    if (!context.recorded.emplace(target.name, shape->waters).second) return;
    ++context.counters[target.name];

    if (!context.guest_index) context.guest_index = index_guests(context.guest_centers, context.frame, context.options);
    std::vector<std::int32_t> guests = find_cage_guests(context.frame, context.options, context.rings, ring_numbers,
                                                        shape->unwrapped, shape->center, *context.guest_index);
    std::string isomer = isomer_of(context, ring_numbers);
    append_cage(context, target, std::move(ring_numbers), std::move(shape->waters), shape->center, std::move(guests),
                std::move(isomer));
}

ExaminedCage examine_cage(const FinalizeContext& context, const GuestIndex& guests,
                          std::span<const std::int32_t> faces) {
    ExaminedCage examined;
    std::optional<Shape> shape;
    try {
        examined.ring_numbers = ring_numbers_of(context, faces);
        shape = shape_of(context, examined.ring_numbers);
    } catch (...) {
        examined.shape_failure = std::current_exception();
        return examined;
    }
    if (!shape) return examined;
    examined.accepted = true;
    examined.waters = std::move(shape->waters);
    examined.center = shape->center;
    try {
        examined.guest_indices = find_cage_guests(context.frame, context.options, context.rings,
                                                  examined.ring_numbers, shape->unwrapped, shape->center, guests);
        examined.isomer = isomer_of(context, examined.ring_numbers);
    } catch (...) {
        examined.label_failure = std::current_exception();
    }
    return examined;
}

void record_examined_cage(FinalizeContext& context, ExaminedCage&& examined, const CageTarget& target) {
    if (examined.shape_failure) std::rethrow_exception(examined.shape_failure);
    if (!examined.accepted) return;
    if (!context.recorded.emplace(target.name, examined.waters).second) return;
    ++context.counters[target.name];
    if (examined.label_failure) std::rethrow_exception(examined.label_failure);
    append_cage(context, target, std::move(examined.ring_numbers), std::move(examined.waters), examined.center,
                std::move(examined.guest_indices), std::move(examined.isomer));
}

}  // namespace zel_cpp
