// Placing the waters of a ring or cage next to each other across periodic
// boundaries, and the averaging used by every centre computation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// Unwrapped positions keyed by water identifier, ascending. Flat and sorted:
// iterating visits the identifiers in ascending order.
struct UnwrappedPositions {
    std::vector<std::int32_t> ids;  // ascending, distinct
    std::vector<Point> points;      // points[k] belongs to ids[k]

    std::size_t size() const { return ids.size(); }
    bool empty() const { return ids.empty(); }
    // Keyed lookup; throws std::out_of_range when the identifier is absent.
    const Point& at(std::int32_t id) const;
    // The position k of the identifier (ids[k] == id), with the same failure as at().
    std::size_t index_of(std::int32_t id) const;
};

// Throws std::runtime_error "cannot unwrap a disconnected topology object"
// when some node cannot be reached from the smallest one.
UnwrappedPositions unwrap_topology(const FrameRecord& frame, std::vector<std::int32_t> nodes,
                                   const std::vector<IndexPair>& edges);

Point ring_center(const FrameRecord& frame, const RingRecord& ring);

// Component-wise mean. Throws std::invalid_argument
// "cannot average an empty coordinate list" for an empty list.
Point average_points(std::span<const Point> points);

}  // namespace zel_cpp
